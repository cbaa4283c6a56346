// Shared-access signature tokens: the password of the token-authenticated cloud broker.
//
// The token is
//   SharedAccessSignature sr=<encoded resource URI>&sig=<encoded signature>&se=<expiry>[&skn=<key name>]
// where the signature is the base64 text of HMAC-SHA256 over "<encoded resource URI>\n<expiry>",
// keyed with the base64-decoded device (or policy) key, and the expiry is in seconds since the
// epoch. "Encoded" is form encoding: letters, digits and -._~ stay, a space becomes '+', every
// other byte %XX (upper-case hexadecimal).
//
// The key and the token are secrets: nothing here traces them, and callers must not either.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cloud {

// The bytes of a base64 text (standard alphabet, padding required, no white space); empty
// optional when the text is empty or not base64.
std::optional<std::vector<unsigned char>> decodeBase64(const std::string& text);

// The form encoding of text (see above).
std::string formEncode(const std::string& text);

// The token for resourceUri, valid until expiry (seconds since the epoch), signed with key (the
// decoded bytes); keyName empty leaves out the skn field.
std::string sasToken(const std::vector<unsigned char>& key, const std::string& resourceUri, int64_t expiry,
                     const std::string& keyName);

}  // namespace cloud
