// kalpapi-server, libKalpApi.so.2 and kalpvar as real processes; the service's variable-server
// helpers through the real client. Every test starts its own server on the one socket of this
// test program (KALPAPI_SOCKET is set once, before any thread runs) and stops it by PID.
#include <KalpApi.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KalpAdmin.h"
#include "KalpServerProcess.h"
#include "VariableServer.h"

using kalptest::KalpServerProcess;
using kalptest::runProgram;

namespace {

// The socket every server of this program listens on.
kalptest::TempDir* socketDir = nullptr;
// Valid only between the environment's SetUp and TearDown, because socketDir is null outside them;
// every server and every client of this run meets at this one path.
std::string socketPath() { return socketDir->path() + "/kalpapi.sock"; }

// Google Test runs SetUp once before the first test and TearDown after the last, so KALPAPI_SOCKET
// is in the environment before any test starts a thread or a child process, and setenv never races
// with a client thread reading the variable.
class SocketEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // One directory for the whole run, so the socket path stays the same across all tests and
    // across a stop and restart inside a test.
    socketDir = new kalptest::TempDir;
    ::setenv("KALPAPI_SOCKET", socketPath().c_str(), 1);
  }
  // Removes the directory and its socket only after all tests have ended.
  void TearDown() override {
    delete socketDir;
    socketDir = nullptr;
  }
};
// Registering in a namespace-scope initializer makes the environment exist before RUN_ALL_TESTS;
// Google Test takes ownership of the object, and the pointer kept here is never used.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new SocketEnvironment);

// 300 bytes, more than the 255 text bytes a write accepts, so the tree can hold an over-long
// STRING that reads must cut and that writes cannot reproduce.
const std::string kLongText(300, 'L');

// The shared test tree: a UINT32 and a UINT8 for handle and text calls, the over-long Name, an
// array with lower bound 1 so its walk yields [1] to [3], a struct with one member marked invalid,
// an empty struct, a variable whose read fault comes from the tree file, and a struct T whose
// members serve one thread each.
const std::string kTree = R"({"deviceState": 300, "variables": {
  "APPL.P.U32": {"type": "UINT32", "value": 123456},
  "APPL.P.U8": {"type": "UINT8", "value": 7},
  "APPL.P.Name": {"type": "STRING", "value": ")" +
                          kLongText + R"("},
  "APPL.P.Arr": {"type": "ARRAY", "lowerBound": 1, "elementType": "SINT16", "values": [-1, -2, -3]},
  "APPL.P.S": {"type": "STRUCT", "members": {"ok": {"type": "BOOL", "value": true},
                                             "hidden": {"type": "UINT8", "valid": false}}},
  "APPL.P.Empty": {"type": "STRUCT"},
  "APPL.P.Locked": {"type": "UINT32", "fault": {"read": "0x81000504"}},
  "APPL.T": {"type": "STRUCT", "members": {)" +
                          [] {
                            std::string members;
                            // Builds the 16 members V0 to V15 of APPL.T, with a comma before every
                            // member but the first; for i = 2 it appends "V2": {"type": "UINT32",
                            // "value": 2000}, so thread t can check for t * 1000 as its starting
                            // value.
                            for (int i = 0; i < 16; ++i)
                              members += std::string(i ? "," : "") + "\"V" + std::to_string(i) +
                                         "\": {\"type\": \"UINT32\", \"value\": " + std::to_string(i * 1000) +
                                         "}";
                            return members;
                          }() +
                          R"(}}}})";

// Each call launches a fresh server process on the shared socket with the given tree text; the
// test owns it through the pointer and can stop and start it again.
std::unique_ptr<KalpServerProcess> startServer(const std::string& tree = kTree) {
  return std::make_unique<KalpServerProcess>(KALPAPI_SERVER_PATH, tree, socketPath());
}

// Runs the kalpvar program as a child with the given arguments, its path inserted as the first
// argument, and hands back its exit code and captured output.
kalptest::ProgramResult kalpvar(std::vector<std::string> args) {
  args.insert(args.begin(), KALPVAR_PATH);
  return runProgram(args);
}

// Polls the condition every 10 ms until it holds or the deadline has passed; the condition is
// always evaluated at least once, and with the default 10 s the loop makes roughly 1000 attempts
// before giving up with false.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Reads exactly 4 bytes, so it suits only UINT32-sized variables; the status comes straight from
// the helper under test.
uint32_t readU32(const char* path, uint32_t& value) { return readVariableByName(path, &value, 4); }

}  // namespace

// Walks every client call through its success path and its main error answers against one server,
// in an order where later steps depend on earlier writes and faults.
TEST(KalpApiClient, StatusPathsOfEveryCall) {
  auto server = startServer();
  uint32_t h = 0, type = 0, value = 0, d = 0, state = 0, word = 1;
  KalpApiDirEntry* entry = nullptr;

  EXPECT_EQ(KalpApiVarOpenHdlA("APPL.P.Nope", &h), KALPAPI_E_NOT_FOUND);
  ASSERT_EQ(KalpApiVarOpenHdlA("APPL.P.U32", &h), KALPAPI_OK);
  EXPECT_NE(h, 0u);
  EXPECT_EQ(KalpApiVarGetType(h, &type), KALPAPI_OK);
  EXPECT_EQ(type, KALPAPI_TYPE_UINT32);
  EXPECT_EQ(KalpApiVarRead(&value, h, 4), KALPAPI_OK);
  EXPECT_EQ(value, 123456u);
  uint64_t wide = 0;
  // The variable holds 4 bytes; asking for 8 in either direction is refused rather than partly
  // served.
  EXPECT_EQ(KalpApiVarRead(&wide, h, 8), KALPAPI_E_INVALID_PARAMETER);  // more than the value
  EXPECT_EQ(KalpApiVarWrite(h, &wide, 8), KALPAPI_E_INVALID_PARAMETER);
  value = 99;
  EXPECT_EQ(KalpApiVarWrite(h, &value, 4), KALPAPI_OK);
  // The handle is the server's: another thread (its own connection) uses it too.
  std::thread([h] {
    // This thread opens its own connection, yet the handle still works: the server ties a handle
    // to the client's process, not to the connection.
    uint32_t v = 0;
    EXPECT_EQ(KalpApiVarRead(&v, h, 4), KALPAPI_OK);
    EXPECT_EQ(v, 99u);
  }).join();
  // CloseHdl zeroes h, so a copy is kept to show that the closed number is refused afterwards,
  // both for a read and for a second close.
  uint32_t closed = h;
  EXPECT_EQ(KalpApiVarCloseHdl(&h), KALPAPI_OK);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(KalpApiVarRead(&value, closed, 4), KALPAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(KalpApiVarCloseHdl(&closed), KALPAPI_E_INVALID_PARAMETER);

  // Access not permitted, by a fault from the tree file and one set through kalpvar.
  EXPECT_EQ(readU32("APPL.P.Locked", value), KALPAPI_E_ACCESS_DENIED);
  // The fault is set by a separate process through the server and then hits this client's open,
  // which shows that faults live in the shared store.
  auto r = kalpvar({"fault", "APPL.P.U8", "open", "0x81000504"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(KalpApiVarOpenHdlA("APPL.P.U8", &h), KALPAPI_E_ACCESS_DENIED);
  // Clearing the fault restores normal opens, which the next open and close confirm.
  ASSERT_EQ(kalpvar({"fault", "APPL.P.U8", "open", "clear"}).exitCode, 0);
  ASSERT_EQ(KalpApiVarOpenHdlA("APPL.P.U8", &h), KALPAPI_OK);
  EXPECT_EQ(KalpApiVarCloseHdl(&h), KALPAPI_OK);

  // Walks: names, separators, validity word, end, empty.
  ASSERT_EQ(KalpApiVarOpenDir("APPL.P.Arr", &d), KALPAPI_OK);
  // Joining separator and member name gives the full suffix of each element, such as "[1]",
  // because the array's lower bound is 1.
  std::vector<std::string> names;
  while (KalpApiVarReadDir(&d, &entry) == KALPAPI_OK)
    names.push_back(std::string(entry->separator) + entry->memberName);
  EXPECT_EQ(names, (std::vector<std::string>{"[1]", "[2]", "[3]"}));
  // Past the end the walk stays open and keeps answering NO_MORE_ENTRIES until it is closed.
  EXPECT_EQ(KalpApiVarReadDir(&d, &entry), KALPAPI_E_NO_MORE_ENTRIES);
  EXPECT_EQ(KalpApiVarCloseDir(&d), KALPAPI_OK);
  EXPECT_EQ(d, 0u);
  char text[64];
  // A text read can address an element directly through an indexed path; element 2 holds -2
  // because the bound starts at 1.
  ASSERT_EQ(KalpApiVarTxtRead("APPL.P.Arr[2]", text, sizeof text), KALPAPI_OK);
  EXPECT_STREQ(text, "-2");
  ASSERT_EQ(KalpApiVarOpenDir("APPL.P.S", &d), KALPAPI_OK);
  ASSERT_EQ(KalpApiVarReadDir(&d, &entry), KALPAPI_OK);
  // Members come in tree-file order; the valid word is 1 for "ok" and 0 for "hidden", which the
  // tree marks valid false.
  EXPECT_EQ(entry->valid, 1u);
  EXPECT_STREQ(entry->memberName, "ok");
  EXPECT_STREQ(entry->separator, ".");
  ASSERT_EQ(KalpApiVarReadDir(&d, &entry), KALPAPI_OK);
  EXPECT_EQ(entry->valid, 0u);
  EXPECT_STREQ(entry->memberName, "hidden");
  EXPECT_EQ(KalpApiVarReadDir(&d, &entry), KALPAPI_E_NO_MORE_ENTRIES);
  EXPECT_EQ(KalpApiVarCloseDir(&d), KALPAPI_OK);
  // CloseDir zeroed d, so reading through it is an invalid handle.
  EXPECT_EQ(KalpApiVarReadDir(&d, &entry), KALPAPI_E_INVALID_PARAMETER);
  // An empty struct gives no walk at all: opening it answers NO_MORE_ENTRIES at once, while a
  // scalar is no directory and is refused as an invalid parameter.
  EXPECT_EQ(KalpApiVarOpenDir("APPL.P.Empty", &d), KALPAPI_E_NO_MORE_ENTRIES);
  EXPECT_EQ(KalpApiVarOpenDir("APPL.P.U8", &d), KALPAPI_E_INVALID_PARAMETER);

  // Text and device state.
  EXPECT_EQ(KalpApiVarTxtWrite("APPL.P.U8", "256"), KALPAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(KalpApiVarTxtWrite("APPL.P.U8", "255"), KALPAPI_OK);
  EXPECT_EQ(KalpApiVarTxtRead("APPL.P.U8", text, sizeof text), KALPAPI_OK);
  EXPECT_STREQ(text, "255");
  // A buffer of size 0 leaves no room even for the NUL and is refused.
  EXPECT_EQ(KalpApiVarTxtRead("APPL.P.U8", text, 0), KALPAPI_E_INVALID_PARAMETER);
  // The state comes from the tree file's deviceState of 300; the call sets word to 0, and a
  // nonzero last argument is refused.
  EXPECT_EQ(KalpApiDeviceGetStateA(&state, &word, 0, 0, 0, 0, 0, 0, 0, 0), KALPAPI_OK);
  EXPECT_EQ(state, 300u);
  EXPECT_EQ(word, 0u);
  EXPECT_EQ(KalpApiDeviceGetStateA(&state, &word, 0, 0, 0, 0, 0, 0, 0, 1), KALPAPI_E_INVALID_PARAMETER);
  // A stop result of 0 means the server ended cleanly on its own.
  EXPECT_EQ(server->stop(), 0);
}

TEST(KalpApiClient, StringsLongerThan256BytesAreReadCutAndNeverWritten) {
  auto server = startServer();
  // A binary read into 256 bytes gets the first 256 characters of the 300 and no room for a NUL,
  // which is why the buffer is compared by length rather than as a C string.
  char buffer[256];
  std::memset(buffer, 0, sizeof buffer);
  ASSERT_EQ(readVariableByName("APPL.P.Name", buffer, sizeof buffer), KALPAPI_OK);
  EXPECT_EQ(std::string(buffer, sizeof buffer), kLongText.substr(0, 256));  // cut, no room for a NUL
  std::vector<char> big(1024);
  // Text reads cut to the buffer and always end with a NUL: 1024 bytes hold the whole 300
  // characters, while 10 bytes hold 9 characters and the NUL.
  ASSERT_EQ(KalpApiVarTxtRead("APPL.P.Name", big.data(), 1024), KALPAPI_OK);
  EXPECT_EQ(std::string(big.data()), kLongText);
  ASSERT_EQ(KalpApiVarTxtRead("APPL.P.Name", big.data(), 10), KALPAPI_OK);
  EXPECT_EQ(std::string(big.data()), kLongText.substr(0, 9));

  // A tree file may hold more, but a write stores at most 255 bytes and the NUL; a longer text
  // is refused and the value stays.
  uint32_t h = 0;
  ASSERT_EQ(KalpApiVarOpenHdlA("APPL.P.Name", &h), KALPAPI_OK);
  // 1000 characters plus the NUL exceed the limit, so the write is refused and kalpvar still
  // prints the original 300 characters.
  const std::string longer(1000, 'w');
  EXPECT_EQ(KalpApiVarWrite(h, longer.c_str(), static_cast<uint16_t>(longer.size() + 1)),
            KALPAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(kalpvar({"get", "APPL.P.Name"}).out, kLongText + "\n");
  // 255 characters plus the NUL is exactly the largest write a STRING accepts, and it replaces the
  // longer value from the tree file.
  const std::string most(255, 'm');
  EXPECT_EQ(KalpApiVarWrite(h, most.c_str(), static_cast<uint16_t>(most.size() + 1)), KALPAPI_OK);
  KalpApiVarCloseHdl(&h);
  auto r = kalpvar({"get", "APPL.P.Name"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, most + "\n");
}

TEST(KalpApiClient, ValuesAndDumpsOfMegabytesPassWhole) {
  // 3 << 20 is 3 MiB, so one value and its dump need far more than a single small message to
  // travel between the server and its clients.
  const std::string big(3 << 20, 'b');
  auto server = startServer(R"({"variables": {"Big": {"type": "STRING", "value": ")" + big + R"("}}})");
  // 4 MiB leaves room for the 3 MiB text and its NUL, so strlen proves the whole value arrived.
  std::vector<char> buffer(4 << 20);
  ASSERT_EQ(KalpApiVarTxtRead("Big", buffer.data(), static_cast<uint32_t>(buffer.size())), KALPAPI_OK);
  EXPECT_EQ(std::strlen(buffer.data()), big.size());
  // A size of 5 yields four characters and the NUL, and the cutting happens in the server, not in
  // the client.
  ASSERT_EQ(KalpApiVarTxtRead("Big", buffer.data(), 5), KALPAPI_OK);  // the server cuts it to fit
  EXPECT_STREQ(buffer.data(), "bbbb");
  auto dump = kalpvar({"dump"});
  EXPECT_EQ(dump.exitCode, 0) << dump.err;
  EXPECT_NE(dump.out.find(big), std::string::npos);
  auto get = kalpvar({"get", "Big"});
  EXPECT_EQ(get.exitCode, 0);
  // kalpvar get prints at most the first 1 << 20 = 1048576 bytes and a newline, while dump above
  // carries the whole value.
  EXPECT_EQ(get.out, big.substr(0, 1 << 20) + "\n");
}

TEST(KalpApiClient, ServerStoppedThenRestartedAndTheClientRecovers) {
  auto server = startServer();
  uint32_t value = 0, h = 0;
  ASSERT_EQ(readU32("APPL.P.U32", value), KALPAPI_OK);
  ASSERT_EQ(KalpApiVarOpenHdlA("APPL.P.U32", &h), KALPAPI_OK);
  // After a clean stop nothing listens on the socket any more.
  ASSERT_EQ(server->stop(), 0);
  EXPECT_FALSE(kalptest::socketAccepts(socketPath()));

  // The first call fails on this thread's connection to the old server, and the second fails again
  // because no new server is there to connect to.
  EXPECT_EQ(readU32("APPL.P.U32", value), KALPAPI_E_NO_COMMUNICATION);  // this thread's old connection
  EXPECT_EQ(readU32("APPL.P.U32", value), KALPAPI_E_NO_COMMUNICATION);
  // A thread that never connected fails the same way, so the answer does not depend on any
  // connection the thread held before.
  std::thread([] {  // a thread that never had a connection
    uint32_t v;
    EXPECT_EQ(readU32("APPL.P.U32", v), KALPAPI_E_NO_COMMUNICATION);
  })
      .join();
  char text[16];
  EXPECT_EQ(KalpApiVarTxtRead("APPL.P.U8", text, sizeof text), KALPAPI_E_NO_COMMUNICATION);
  // kalpvar reports the same condition with its readable message and exit code 1.
  auto r = kalpvar({"get", "APPL.P.U8"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("no communication with the variable server (0x81000003)"), std::string::npos) << r.err;

  // Same tree, so values return to the tree file's numbers; the client reconnects inside the next
  // call without any extra step.
  server->start();
  EXPECT_EQ(readU32("APPL.P.U32", value), KALPAPI_OK);  // next call reconnects by itself
  EXPECT_EQ(value, 123456u);
  // Handles die with the server that issued them, so the old number is unknown to the new one.
  EXPECT_EQ(KalpApiVarRead(&value, h, 4), KALPAPI_E_INVALID_PARAMETER);  // handles end with the server
  // A connection kept across the restart is replaced within the call that finds it dead.
  server->stop();
  server->start();
  EXPECT_EQ(readU32("APPL.P.U32", value), KALPAPI_OK);
}

TEST(KalpApiClient, ManyThreadsReadAndWriteAtOnce) {
  auto server = startServer();
  // 16 threads, one for each member V0 to V15 of APPL.T, so no two threads touch the same variable
  // and every expected value is exact.
  constexpr int kThreads = 16, kRounds = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      const std::string path = "APPL.T.V" + std::to_string(t);
      uint32_t h = 0;
      // A failed open is counted but the loop still runs; its writes through handle 0 then fail
      // and add further failures.
      if (KalpApiVarOpenHdlA(path.c_str(), &h) != KALPAPI_OK) ++failures;
      for (int i = 0; i < kRounds; ++i) {
        uint32_t value = 0;
        // Round 0 expects the tree's value t * 1000, and round i expects what round i - 1 wrote, t
        // * 1000 + i - 1; for t = 3 and i = 2 that is 3001, and rounds 0 and 1 both expect 3000
        // because round 0 writes the starting value again.
        if (readVariableByName(path, &value, 4) != KALPAPI_OK ||
            value != static_cast<uint32_t>(t * 1000 + (i ? i - 1 : 0)))
          ++failures;
        value = t * 1000 + i;
        if (KalpApiVarWrite(h, &value, 4) != KALPAPI_OK) ++failures;
      }
      KalpApiVarCloseHdl(&h);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The log is printed only on failure; a stop result of 0 also requires that the server exited
  // without error under load.
  EXPECT_EQ(server->stop(), 0) << server->log();  // a clean end (also: no sanitizer report)
}

TEST(KalpApiServer, MalformedOrOversizedRequestClosesOnlyThatConnection) {
  auto server = startServer();
  // Each raw connection bypasses the client library; the 5 s receive timeout makes a server that
  // never closes the connection fail the recv below instead of hanging the test.
  auto rawConnection = [] {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath().c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
  };
  const std::vector<std::string> bad = {
      std::string("\x01\x00\x00\x00\xee", 5),                  // unknown operation
      std::string("\x05\x00\x00\x00\x01\xff\xff\x00\x00", 9),  // open with a path longer than the frame
      std::string("\xff\xff\xff\x7f", 4),                      // frame of 2 GiB
  };
  for (const auto& request : bad) {
    int fd = rawConnection();
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char c;
    // recv returning 0 is an orderly close by the server, so each bad request ends its own
    // connection.
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "the server must close the connection";
    ::close(fd);
    uint32_t value = 0;
    // A normal client read after each bad request proves that the server as a whole kept running.
    EXPECT_EQ(readU32("APPL.P.U32", value), KALPAPI_OK);  // and keep serving
  }
  // The server logs each dropped request with this phrase.
  EXPECT_NE(server->log().find("malformed request"), std::string::npos);
}

namespace {
// Written by the client library's registration threads, read by the test.
std::mutex callbackMutex;  // guards reportDirectory and lockOperations
// Atomic because the library's threads increment it while the test reads it without taking
// callbackMutex.
std::atomic<int> reportCalls{0};
std::string reportDirectory;
// Atomic so the test can change the status a callback returns while the library's threads may be
// calling it.
std::atomic<int32_t> reportResult{0};
// Records the directory it was given, leaves a report.txt there as proof that it ran in this
// process, and returns whatever status the test has set.
int32_t testReportCallback(const char* directory) {
  {
    std::lock_guard<std::mutex> lock(callbackMutex);
    reportDirectory = directory;
  }
  ++reportCalls;
  std::ofstream(std::string(directory) + "/report.txt") << "called\n";
  return reportResult;
}
std::vector<int> lockOperations;
// Records each lock operation in call order so a test can check the exact sequence of take and
// release.
int32_t testLockCallback(int operation) {
  std::lock_guard<std::mutex> lock(callbackMutex);
  lockOperations.push_back(operation);
  return 0;
}
// Both readers return copies made under the lock, so a test can inspect them while callbacks may
// still run.
std::string lastReportDirectory() {
  std::lock_guard<std::mutex> lock(callbackMutex);
  return reportDirectory;
}
std::vector<int> lockCalls() {
  std::lock_guard<std::mutex> lock(callbackMutex);
  return lockOperations;
}
}  // namespace

TEST(KalpApiStatusReport, KalpvarReportCallsTheRegisteredCallbackAndPrintsItsStatus) {
  auto server = startServer();
  // Registration is per name; the same name again from the same process is refused with an invalid
  // parameter.
  ASSERT_EQ(KalpApiStaRepAddComponentA("TESTCOMP", testReportCallback, 0), KALPAPI_OK);
  EXPECT_EQ(KalpApiStaRepAddComponentA("TESTCOMP", testReportCallback, 1), KALPAPI_E_INVALID_PARAMETER);
  kalptest::TempDir dir;
  // kalpvar report asks the server to run the registered callback with the given directory and
  // prints its status as eight hex digits; a status of 0 gives exit code 0.
  auto r = kalpvar({"report", "TESTCOMP", dir.path()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "0x00000000\n");
  EXPECT_EQ(lastReportDirectory(), dir.path());
  EXPECT_EQ(kalptest::readWholeFile(dir.path() + "/report.txt"), "called\n");

  // A nonzero callback status is printed as is and turns the exit code into 1.
  reportResult = static_cast<int32_t>(KALPAPI_STAREP_E_OPEN);
  r = kalpvar({"report", "TESTCOMP", dir.path()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "0x80000003\n");
  // Restored so that later reports in this test and in other tests get 0.
  reportResult = 0;

  // A name nobody registered fails in kalpvar with exit code 1 and a message naming the component.
  r = kalpvar({"report", "NOBODY", dir.path()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("component 'NOBODY' is not registered"), std::string::npos) << r.err;

  // The registration survives a restart of the server: the library registers again.
  server->stop();
  server->start();
  int before = reportCalls;
  EXPECT_TRUE(eventually([&] { return kalpvar({"report", "TESTCOMP", dir.path()}).exitCode == 0; }));
  EXPECT_GT(reportCalls.load(), before);
  EXPECT_EQ(server->stop(), 0) << server->log();
}

TEST(KalpApiStatusReport, RegistrationMadeWhileTheServerIsDownTakesEffectWhenItComes) {
  // No server runs at this point, because every earlier test has stopped or destroyed its own.
  EXPECT_FALSE(kalptest::socketAccepts(socketPath()));
  // The call reports NO_COMMUNICATION, yet the library keeps the registration and completes it
  // once a server appears, which the report below waits for.
  EXPECT_EQ(KalpApiStaRepAddComponentA("LATECOMP", testReportCallback, 0), KALPAPI_E_NO_COMMUNICATION);
  auto server = startServer();
  kalptest::TempDir dir;
  EXPECT_TRUE(eventually([&] { return kalpvar({"report", "LATECOMP", dir.path()}).exitCode == 0; }));
  EXPECT_EQ(lastReportDirectory(), dir.path());
}

TEST(KalpApiStatusReport, RegistrationRefusedForAHeldNameTakesEffectOnceTheNameIsFree) {
  auto server = startServer();
  // Another connection holds the name when the client registers.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socketPath().c_str());
  // A second connection registers "HELD" first in the same request framing that registerRaw builds
  // further down.
  int squatter = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string frame = std::string("\x09\0\0\0\x0c\x04\0\0\0", 9) + "HELD";
  ASSERT_EQ(::send(squatter, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  char reply[8];
  // MSG_WAITALL waits for the whole 8-byte reply; its second 4 bytes are the status, and 0 means
  // the squatter's registration was accepted.
  ASSERT_EQ(::recv(squatter, reply, sizeof reply, MSG_WAITALL), 8);
  ASSERT_EQ(std::string(reply + 4, 4), std::string(4, '\0'));

  EXPECT_EQ(KalpApiStaRepAddComponentA("HELD", testReportCallback, 0), KALPAPI_E_ACCESS_DENIED);
  EXPECT_EQ(KalpApiStaRepAddComponentA("HELD", testReportCallback, 0), KALPAPI_E_ACCESS_DENIED)
      << "asking again tells the kept registration's state";
  ::close(squatter);
  // Registration is retried until the freed name is granted, and the callback then answers the
  // report below.
  EXPECT_TRUE(eventually([] {
    return KalpApiStaRepAddComponentA("HELD", testReportCallback, 0) == KALPAPI_OK;
  })) << server->log();
  kalptest::TempDir dir;
  auto r = kalpvar({"report", "HELD", dir.path()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(lastReportDirectory(), dir.path());
}

TEST(KalpApiStatusReport, ProviderLockCallbackIsCalledWithOneThenZero) {
  auto server = startServer();
  uint32_t handle = 0;
  // Registers a provider with a lock callback; a nonzero handle comes back on success.
  ASSERT_EQ(KalpApiProviderCreateA(0, "TESTCOMP.clf", testLockCallback, &handle), KALPAPI_OK);
  EXPECT_NE(handle, 0u);
  // kalpvar provider makes the server call the lock with 1 and then with 0, printing each call's
  // result, which is 0 for both here.
  auto r = kalpvar({"provider", "TESTCOMP.clf"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "lock 0\nunlock 0\n");
  EXPECT_EQ(lockCalls(), (std::vector<int>{1, 0}));
}

namespace {
// A lock like the service's state-report lock: 1 takes it (waiting a bounded time), any other
// value gives it back; the state report needs it free.
std::mutex reportLockMutex;  // guards reportLockHeld and reportLockCalls
std::condition_variable reportLockFree;
bool reportLockHeld = false;
std::vector<int> reportLockCalls;
// Operation 1 waits up to 3 s for the lock to be free and returns -1 if it is still held; any
// other value releases the lock and wakes all waiters.
int32_t serviceLikeLock(int operation) {
  std::unique_lock<std::mutex> lock(reportLockMutex);
  reportLockCalls.push_back(operation);
  if (operation != 1) {
    reportLockHeld = false;
    reportLockFree.notify_all();
    return 0;
  }
  if (!reportLockFree.wait_for(lock, std::chrono::seconds(3), [] { return !reportLockHeld; })) return -1;
  reportLockHeld = true;
  return 0;
}
// Blocks for up to 3 s while a lock is held and reports KALPAPI_STAREP_E_WRITE if the lock never
// frees, so a lock left held would make the report fail.
int32_t reportUnderLock(const char*) {
  std::unique_lock<std::mutex> lock(reportLockMutex);
  bool free = reportLockFree.wait_for(lock, std::chrono::seconds(3), [] { return !reportLockHeld; });
  return free ? 0 : static_cast<int32_t>(KALPAPI_STAREP_E_WRITE);
}
}  // namespace

TEST(KalpApiStatusReport, ConcurrentProviderLocksEachGetTheirUnlockAndTheReportStillWorks) {
  auto server = startServer();
  uint32_t handle = 0;
  ASSERT_EQ(KalpApiProviderCreateA(0, "LOCKED.clf", serviceLikeLock, &handle), KALPAPI_OK);
  ASSERT_EQ(KalpApiStaRepAddComponentA("LOCKED", reportUnderLock, 0), KALPAPI_OK);
  kalptest::TempDir dir;
  std::vector<pid_t> requesters;
  // Four kalpvar provider runs start at once, each writing its stdout to its own file.
  for (int i = 0; i < 4; ++i) {
    requesters.push_back(kalptest::spawnProgram({KALPVAR_PATH, "provider", "LOCKED.clf"},
                                                dir.path() + "/out" + std::to_string(i), ""));
  }
  for (size_t i = 0; i < requesters.size(); ++i) {
    // Each run must end with exit code 0 within 60 s and print a lock result and an unlock result
    // of 0 each.
    EXPECT_EQ(kalptest::waitProgram(requesters[i], std::chrono::seconds(60)), 0);
    EXPECT_EQ(kalptest::readWholeFile(dir.path() + "/out" + std::to_string(i)), "lock 0\nunlock 0\n");
  }
  {
    std::lock_guard<std::mutex> lock(reportLockMutex);
    // Each call is recorded before any waiting, so two overlapping locks would show as 1, 1; the
    // strict 1, 0 alternation proves that each lock got its unlock before the next lock began.
    EXPECT_EQ(reportLockCalls, (std::vector<int>{1, 0, 1, 0, 1, 0, 1, 0}));
  }
  // With every lock given back, the report's own wait finds the lock free and returns 0.
  auto r = kalpvar({"report", "LOCKED", dir.path()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "0x00000000\n");
}

TEST(KalpApiStatusReport, ARegisteredNameBelongsToItsConnectionUntilThatCloses) {
  auto server = startServer();
  // Sends one registration frame on a new connection: a 4-byte length word counting the bytes
  // after it, the op byte, a 4-byte name length and the name, all in host byte order. For the
  // 18-character name below that is 27 bytes with a length word of 23. The fd comes back through
  // the reference so the caller decides when the registration ends.
  auto registerRaw = [](uint8_t op, const std::string& name, int& fd) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath().c_str());
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string frame(4, '\0');
    frame += static_cast<char>(op);
    uint32_t n = static_cast<uint32_t>(name.size());
    frame.append(reinterpret_cast<const char*>(&n), 4).append(name);
    n = static_cast<uint32_t>(frame.size() - 4);
    std::memcpy(&frame[0], &n, 4);
    EXPECT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    char reply[8];
    EXPECT_EQ(::recv(fd, reply, sizeof reply, MSG_WAITALL), 8);
    uint32_t status;
    std::memcpy(&status, reply + 4, 4);
    return status;
  };
  for (uint8_t op : {uint8_t{12}, uint8_t{13}}) {  // component, provider
    SCOPED_TRACE(static_cast<int>(op));
    int owner = -1, intruder = -1, later = -1;
    // The first connection gets the name, and a second connection asking for the same name is
    // refused with access denied.
    ASSERT_EQ(registerRaw(op, "ZAL_CLOUD_MQTT_OOP", owner), KALPAPI_OK);
    EXPECT_EQ(registerRaw(op, "ZAL_CLOUD_MQTT_OOP", intruder), KALPAPI_E_ACCESS_DENIED);
    ::close(intruder);
    ::close(owner);  // released with its owner's connection
    // Releasing the name after the owner closes its connection takes effect later, so registration
    // is retried; each refused attempt's socket is closed so it holds nothing and does not leak.
    EXPECT_TRUE(eventually([&] {
      uint32_t status = registerRaw(op, "ZAL_CLOUD_MQTT_OOP", later);
      if (status != KALPAPI_OK) ::close(later);
      return status == KALPAPI_OK;
    }));
    ::close(later);
  }
  // Through the client library: the second process's registration is refused, the first
  // one's callback still answers the report.
  ASSERT_EQ(KalpApiStaRepAddComponentA("OWNED", testReportCallback, 0), KALPAPI_OK);
  int intruder = -1;
  // A raw connection cannot take a name that the library holds for this process, and the refusal
  // is logged by the server.
  EXPECT_EQ(registerRaw(12, "OWNED", intruder), KALPAPI_E_ACCESS_DENIED);
  ::close(intruder);
  kalptest::TempDir dir;
  auto r = kalpvar({"report", "OWNED", dir.path()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(lastReportDirectory(), dir.path());
  EXPECT_NE(server->log().find("registration of component 'OWNED' refused"), std::string::npos)
      << server->log();
}

TEST(Kalpvar, DumpOfNonFiniteRealsLoadsBackBitForBit) {
  auto server = startServer(R"({"variables": {
    "R": {"type": "ARRAY", "elementType": "REAL", "values": [0, 0, 0, 0, 0, 0]},
    "L": {"type": "ARRAY", "elementType": "LREAL", "values": [0, 0, 0, 0, 0, 0]}}})");
  // Six raw bit patterns per width, written byte for byte and compared bit for bit after the round
  // trip, so any pattern that the dump text loses or alters shows up as a mismatch.
  const uint32_t reals[] = {0x7fc00000, 0x7f800000, 0xff800000, 0xffc00000, 0x7fa00001, 0x3dcccccd};
  const uint64_t lreals[] = {0x7ff8000000000000, 0x7ff0000000000000, 0xfff0000000000000,
                             0x7ff4000000000001, 0x8000000000000000, 0x3fd5555555555555};
  // Writes through a handle, bypassing text conversion; an ASSERT failure inside the lambda ends
  // only that one write.
  auto writeRaw = [](const std::string& path, const void* bytes, uint16_t n) {
    uint32_t h = 0;
    ASSERT_EQ(KalpApiVarOpenHdlA(path.c_str(), &h), KALPAPI_OK);
    EXPECT_EQ(KalpApiVarWrite(h, bytes, n), KALPAPI_OK);
    KalpApiVarCloseHdl(&h);
  };
  for (int i = 0; i < 6; ++i) {
    writeRaw("R[" + std::to_string(i) + "]", &reals[i], 4);
    writeRaw("L[" + std::to_string(i) + "]", &lreals[i], 8);
  }
  // The dump is the only thing carried over: the first server stops and a new one loads the dump
  // text as its tree.
  auto dump = kalpvar({"dump"});
  ASSERT_EQ(dump.exitCode, 0) << dump.err;
  // At least one value must be written as the quoted string "-Infinity", since plain JSON numbers
  // cannot hold it.
  EXPECT_NE(dump.out.find("\"value\": \"-Infinity\""), std::string::npos) << dump.out;
  server->stop();
  auto again = startServer(dump.out);
  for (int i = 0; i < 6; ++i) {
    uint32_t real = 0;
    uint64_t lreal = 0;
    EXPECT_EQ(readVariableByName("R[" + std::to_string(i) + "]", &real, 4), KALPAPI_OK);
    EXPECT_EQ(readVariableByName("L[" + std::to_string(i) + "]", &lreal, 8), KALPAPI_OK);
    EXPECT_EQ(real, reals[i]) << i;
    EXPECT_EQ(lreal, lreals[i]) << i;
  }
}

TEST(Kalpvar, VerbsOutputsAndExitCodes) {
  auto server = startServer();
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // exact stdout ("*" for any)
    std::string err;  // part of stderr
  };
  // clang-format off
  const Case cases[] = {
    {{"get", "APPL.P.U8"},                         0, "7\n", ""},
    {{"set", "APPL.P.U8", "300"},                  1, "",    "'300' does not fit UINT8 (0x81000002)"},
    {{"get", "APPL.P.U8"},                         0, "7\n", ""},
    {{"set", "APPL.P.U8", "12"},                   0, "",    ""},
    {{"get", "APPL.P.U8"},                         0, "12\n", ""},
    {{"set", "APPL.P.S.ok", "FALSE"},              0, "",    ""},
    {{"set", "APPL.P.Name", std::string(3000, 'n')}, 1, "",  "set APPL.P.Name: a STRING holds at most 255 bytes, not 3000 (0x81000002)"},
    {{"get", "APPL.P.Name"},                       0, kLongText + "\n", ""},
    {{"get", "APPL.P.S.ok"},                       0, "FALSE\n", ""},
    {{"get", "APPL.P.Nope"},                       1, "",    "variable not found (0x81000501)"},
    {{"get", "APPL.P.Locked"},                     1, "",    "access not permitted (0x81000504)"},
    {{"ls", "APPL.P.Arr"},                         0, "APPL.P.Arr[1]\tSINT16\t-1\nAPPL.P.Arr[2]\tSINT16\t-2\nAPPL.P.Arr[3]\tSINT16\t-3\n", ""},
    {{"ls", "APPL.P.S"},                           0, "APPL.P.S.ok\tBOOL\tFALSE\nAPPL.P.S.hidden\tUINT8\t0\tinvalid\n", ""},
    {{"ls", "APPL.P.Empty"},                       0, "",    ""},
    {{"ls", "APPL.P.U8"},                          1, "",    "invalid parameter"},
    {{"dump", "APPL.P.Arr"},                       0, "*",   ""},
    {{"state"},                                    0, "300\n", ""},
    {{"state", "200"},                             0, "",    ""},
    {{"state"},                                    0, "200\n", ""},
    {{"state", "x"},                               2, "",    "N must be a 32-bit unsigned number"},
    {{"fault", "APPL.P.U8", "bogus", "1"},         1, "",    "unknown operation 'bogus'"},
    {{"fault", "APPL.P.U8", "read", "nope"},       2, "",    "STATUS must be a number"},
    {{"frobnicate"},                               2, "",    "unknown verb 'frobnicate'"},
    {{"get"},                                      2, "",    "wrong number of arguments for 'get'"},
    {{"--help"},                                   0, "*",   ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The cases run in table order and depend on one another: the refused set leaves 7, the
    // accepted one leaves 12, and the state changes to 200, which the dump below must keep.
    std::string command;
    for (const auto& a : c.args) command += a + " ";
    SCOPED_TRACE(command);
    auto r = kalpvar(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // A "*" skips the stdout comparison for output that is not pinned down.
    if (c.out != "*") {
      EXPECT_EQ(r.out, c.out);
    }
    // An empty expected error matches any stderr, because find of an empty string returns 0.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  auto dump = kalpvar({"dump"});
  ASSERT_EQ(dump.exitCode, 0);
  // The dump is a tree file: a server started on it serves the same values.
  server->stop();
  auto again = startServer(dump.out);
  // The Name variable keeps the tree's 300-byte text because the 3000-byte set was refused.
  EXPECT_EQ(kalpvar({"get", "APPL.P.U8"}).out, "12\n");
  EXPECT_EQ(kalpvar({"state"}).out, "200\n");
  EXPECT_EQ(kalpvar({"get", "APPL.P.Name"}).out, kLongText + "\n");
}

TEST(KalpApiServerProcess, EndsCleanlyRefusesASecondServerAndReportsBadTrees) {
  auto server = startServer();
  kalptest::TempDir dir;
  // Writes the same tree to a file, because the server program itself takes its tree from --tree
  // FILE.
  std::ofstream(dir.path() + "/tree.json") << kTree;
  // A second server on a socket that already accepts exits with code 1 and leaves the first server
  // serving.
  auto second =
      runProgram({KALPAPI_SERVER_PATH, "--tree", dir.path() + "/tree.json", "--socket", socketPath()});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.err.find("another server is already listening"), std::string::npos) << second.err;
  EXPECT_TRUE(kalptest::socketAccepts(socketPath()));  // the first one is untouched

  // After a clean stop the socket file no longer exists, so stat fails.
  EXPECT_EQ(server->stop(), 0);  // SIGTERM: clean end, socket removed
  struct stat info;
  EXPECT_NE(::stat(socketPath().c_str(), &info), 0);
  EXPECT_NE(server->log().find("stopped"), std::string::npos);

  // A value of 256 for a UINT8 makes loading fail; the message names the file and the place in the
  // tree.
  std::ofstream(dir.path() + "/bad.json") << R"({"variables": {"A": {"type": "UINT8", "value": 256}}})";
  auto bad = runProgram({KALPAPI_SERVER_PATH, "--tree", dir.path() + "/bad.json", "--socket", socketPath()});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.err.find(dir.path() + "/bad.json: variables.\"A\".value: value 256 does not fit UINT8"),
            std::string::npos)
      << bad.err;
  // Without --tree the program refuses to start, with usage exit code 2.
  auto noTree = runProgram({KALPAPI_SERVER_PATH});
  EXPECT_EQ(noTree.exitCode, 2);
  EXPECT_NE(noTree.err.find("--tree FILE is required"), std::string::npos);
}

TEST(VariableServerHelpers, ReadVariableByNameThroughTheRealClient) {
  auto server = startServer();
  uint32_t value = 0;
  EXPECT_EQ(readU32("APPL.P.U32", value), KALPAPI_OK);
  EXPECT_EQ(value, 123456u);
  EXPECT_EQ(readU32("APPL.P.Nope", value), KALPAPI_E_NOT_FOUND);
  EXPECT_EQ(readU32("APPL.P.Locked", value), KALPAPI_E_ACCESS_DENIED);
}

TEST(VariableServerHelpers, WaitForVariableServerFollowsServerAndDeviceState) {
  // No server at first; it starts after the third pause, with the device stopped; the device
  // runs from the fifth pause on.
  std::unique_ptr<KalpServerProcess> server;
  int pauses = 0;
  setVariableServerPause([&] {
    ++pauses;
    // The pause callback stands in for waiting between attempts: the third pause starts a server
    // whose device is at 200, and the fifth sets the state to 300.
    if (pauses == 3) server = startServer(R"({"deviceState": 200, "variables": {}})");
    if (pauses == 5) kalpadmin::setDeviceState(300);
  });
  EXPECT_EQ(waitForVariableServer(), KALPAPI_OK);
  EXPECT_EQ(pauses, 5);  // 3 while unreachable, then polls after pauses 4 and 5
  server.reset();

  pauses = 0;  // never reachable: 10 attempts, 60 polls, "no communication"
  setVariableServerPause([&] { ++pauses; });
  EXPECT_EQ(waitForVariableServer(), KALPAPI_E_NO_COMMUNICATION);
  EXPECT_EQ(pauses, 70);
  // Resets the pause hook, since the lambdas capture locals of this test that die with it.
  setVariableServerPause(nullptr);
}

// The operator's live view: every scalar below the watched paths once, then a time-stamped line
// for each change, also across a restart of the server, until SIGTERM.
TEST(Kalpvar, WatchPrintsValuesThenEachChange) {
  auto server = startServer();
  kalptest::TempDir dir;
  const std::string out = dir.path() + "/out", err = dir.path() + "/err";
  // Watch runs as a child process polling every 50 ms, its stdout and stderr going to files the
  // test rereads.
  const pid_t watch =
      kalptest::spawnProgram({KALPVAR_PATH, "watch", "APPL.P.S", "APPL.P.U8", "--interval", "50"}, out, err);
  // Rereads the whole output file on each call, so every check sees the latest lines.
  auto lines = [&] {
    std::vector<std::string> result;
    std::istringstream text(kalptest::readWholeFile(out));
    for (std::string line; std::getline(text, line);) result.push_back(line);
    return result;
  };
  // Counts lines containing the text, so a value seen again after a restart counts twice.
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (const auto& line : lines()) n += line.find(text) != std::string::npos;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return lines().size() >= 2; })) << kalptest::readWholeFile(err);
  // The struct's valid member (its invalid one is left out) and the scalar, in order.
  const auto initial = lines();
  // Exactly two lines: the struct's invalid member "hidden" is left out, and each scalar appears
  // once.
  ASSERT_EQ(initial.size(), 2u);
  EXPECT_NE(initial[0].find(" APPL.P.S.ok = TRUE"), std::string::npos) << initial[0];
  EXPECT_NE(initial[1].find(" APPL.P.U8 = 7"), std::string::npos) << initial[1];
  // "YYYY-MM-DD HH:MM:SS.mmm " in front.
  ASSERT_GE(initial[0].size(), 24u);
  for (size_t i : {4u, 7u}) EXPECT_EQ(initial[0][i], '-');
  for (size_t i : {13u, 16u}) EXPECT_EQ(initial[0][i], ':');
  EXPECT_EQ(initial[0][19], '.');
  EXPECT_EQ(initial[0][23], ' ');

  // Each change produces exactly one new line, so two sets bring the total to four.
  ASSERT_EQ(kalpvar({"set", "APPL.P.S.ok", "FALSE"}).exitCode, 0);
  ASSERT_TRUE(eventually([&] { return count("APPL.P.S.ok = FALSE") == 1; })) << kalptest::readWholeFile(out);
  ASSERT_EQ(kalpvar({"set", "APPL.P.U8", "9"}).exitCode, 0);
  ASSERT_TRUE(eventually([&] { return count("APPL.P.U8 = 9") == 1; })) << kalptest::readWholeFile(out);
  EXPECT_EQ(lines().size(), 4u) << kalptest::readWholeFile(out);

  // The server goes away and comes back with its tree file's values.
  server->stop();
  ASSERT_TRUE(eventually([&] {
    return count("APPL.P.U8 = ? no communication with the variable server") == 1;
  })) << kalptest::readWholeFile(out);
  // The new server loads the tree file again, so both variables go back to 7 and TRUE and each
  // value now appears for the second time.
  server = startServer();
  ASSERT_TRUE(eventually([&] { return count("APPL.P.U8 = 7") == 2; })) << kalptest::readWholeFile(out);
  EXPECT_TRUE(eventually([&] { return count("APPL.P.S.ok = TRUE") == 2; })) << kalptest::readWholeFile(out);

  // Stopping the watch must end it with exit code 0.
  EXPECT_EQ(kalptest::stopProgram(watch), 0);
}

TEST(Kalpvar, WatchRefusesBadArguments) {
  auto server = startServer();
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  };
  const Case cases[] = {
      {{"watch"}, 2, "watch: no PATH given"},
      {{"watch", "APPL.P.U8", "--interval"}, 2, "--interval needs"},
      {{"watch", "APPL.P.U8", "--interval", "0"}, 2, "--interval MS must be"},
      {{"watch", "APPL.P.U8", "--interval", "5x"}, 2, "--interval MS must be"},
      {{"watch", "APPL.P.U8", "APPL.P.Nope"}, 1, "watch APPL.P.Nope: variable not found (0x81000501)"},
  };
  // Every bad call fails with its exit code and message and prints nothing on stdout; a missing
  // path among good ones fails the whole watch before any value is printed.
  for (const auto& c : cases) {
    auto r = kalpvar(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args.size() << " " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}
