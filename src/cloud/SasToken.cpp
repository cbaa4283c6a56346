// Shared-access signature tokens: OpenSSL's HMAC-SHA256 and base64.
#include "SasToken.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace cloud {

std::optional<std::vector<unsigned char>> decodeBase64(const std::string& text) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Base64 comes in whole 4-character groups, so an empty text or a length such as 5 is refused
  // before any decoding.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // Only the last one or two characters may be padding.
      if (i + 2 < text.size()) return std::nullopt;
      ++padding;
      continue;
    }
    // Nothing may follow padding: "ab=c" is refused at 'c'. The '\0' test is needed because strchr
    // also finds the alphabet's terminating NUL.
    if (padding != 0 || c == '\0' || std::strchr(kAlphabet, c) == nullptr) return std::nullopt;
  }
  // Each group of 4 characters yields at most 3 bytes.
  std::vector<unsigned char> bytes(text.size() / 4 * 3);
  const int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0 || static_cast<size_t>(length) < padding) return std::nullopt;
  // "QQ==" decodes to 3 bytes with a padding count of 2, leaving 1 byte.
  bytes.resize(static_cast<size_t>(length) - padding);  // EVP_DecodeBlock counts the padding as zeros
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

// "a b/c" becomes "a+b%2Fc". The reserve covers the worst case of three characters per byte.
std::string formEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
        byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      encoded += c;
    } else if (byte == ' ') {
      encoded += '+';
    } else {
      encoded += '%';
      // The high nibble comes first, so byte 0xE9 becomes "%E9".
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0f];
    }
  }
  return encoded;
}

std::string sasToken(const std::vector<unsigned char>& key, const std::string& resourceUri, int64_t expiry,
                     const std::string& keyName) {
  // The resource is encoded once and used both in the signed text and in sr=, so the signature
  // covers exactly the text the token carries.
  const std::string resource = formEncode(resourceUri);
  const std::string signedText = resource + "\n" + std::to_string(expiry);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size(), digest, &digestLength);
  // A SHA-256 digest of 32 bytes needs 44 base64 characters, plus 1 for the NUL that
  // EVP_EncodeBlock writes after them.
  std::string signature(4 * ((digestLength + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&signature[0]), digest,
                                      static_cast<int>(digestLength));
  // This keeps only the characters written, which drops the NUL; a non-positive count leaves an
  // empty signature.
  signature.resize(written > 0 ? static_cast<size_t>(written) : 0);
  OPENSSL_cleanse(digest, sizeof digest);
  // Base64 may contain '+', '/' and '=', so they are encoded as %2B, %2F and %3D.
  std::string token = "SharedAccessSignature sr=" + resource + "&sig=" + formEncode(signature) +
                      "&se=" + std::to_string(expiry);
  if (!keyName.empty()) token += "&skn=" + formEncode(keyName);
  return token;
}

}  // namespace cloud
