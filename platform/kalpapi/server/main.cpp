// kalpapi-server --tree FILE [--socket PATH] [limits]: serves the variable tree of FILE on a unix
// socket (PATH, else $KALPAPI_SOCKET, else the default of kalpwire::socketPath()) in the
// foreground until SIGINT or SIGTERM.
#include <malloc.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "KalpServer.h"
#include "KalpStore.h"
#include "KalpWire.h"

namespace {

// Prints the help with the numbers of a default Options, so the text follows the defaults: with
// maxConnections 64, connectionsPerProcess() gives 64 - 64 / 4 = 48, shown as "48 of 64". The
// default socket path is worked out for the effective user and $XDG_RUNTIME_DIR when the help is
// printed.
void usage(FILE* out) {
  kalpserver::Options defaults;
  std::fprintf(out,
               "usage: kalpapi-server --tree FILE [--socket PATH] [OPTIONS]\n"
               "Serves the variable tree of FILE (tree-file JSON) to libKalpApi.so.2 clients and kalpvar.\n"
               "The socket is PATH, else $KALPAPI_SOCKET, else %s here\n"
               "(for root /run/kalpapi/kalpapi.sock, for others $XDG_RUNTIME_DIR/kalpapi.sock or\n"
               "/tmp/kalpapi-UID/kalpapi.sock; the default folder is made when missing). The socket\n"
               "has mode 0660. Runs in the foreground, logs to stderr, ends cleanly on SIGINT or SIGTERM.\n"
               "\n"
               "  --max-connections N     client connections open at once, registrations included;\n"
               "                          past it a new connection is refused (default %d)\n"
               "  --max-connections-per-process N\n"
               "                          of those, connections one client process may hold at\n"
               "                          once; past it that process's new connections are refused\n"
               "                          (default: all but a quarter of --max-connections, %d of %d)\n"
               "  --request-timeout MS    a request that has begun to arrive, or a reply being sent,\n"
               "                          may make no progress this long; then the connection is\n"
               "                          dropped (default %lld)\n"
               "  --callback-timeout MS   how long a registered client has to answer a state-report,\n"
               "                          lock or unlock call (default %lld)\n"
               "  --max-handles N         handles and directory walks one client process may hold\n"
               "                          at once; past it opening answers 0x81000507 (default %d)\n"
               "  --allow-shared-folder   serve even when other users can write the socket's folder\n"
               "                          (refused by default: they could put a server of their own\n"
               "                          in its place)\n",
               kalpwire::defaultSocketPath(::geteuid(), std::getenv("XDG_RUNTIME_DIR")).c_str(),
               defaults.maxConnections, defaults.connectionsPerProcess(), defaults.maxConnections,
               static_cast<long long>(defaults.requestTimeout.count()),
               static_cast<long long>(defaults.callbackTimeout.count()), defaults.maxHandles);
}

// A whole decimal number from 1 to max.
bool parsePositive(const char* text, long long max, long long& value) {
  // from_chars takes no leading '+' or spaces, so "+5" and " 5" fail; ptr must reach the end, so
  // "12ms" fails; an empty text fails with invalid_argument, a number beyond long long with
  // result_out_of_range, and "0" fails the range check.
  const char* end = text + std::strlen(text);
  auto result = std::from_chars(text, end, value);
  return result.ec == std::errc() && result.ptr == end && value >= 1 && value <= max;
}

}  // namespace

// Exits with 0 after help or a normal stop, with 2 for a bad command line, and with 1 when the
// tree file cannot be loaded or the socket cannot be set up. The steps run in order: arguments,
// then signals blocked before any thread exists, then the store loaded, then the server listening,
// then run() until it stops.
int main(int argc, char** argv) {
  std::string tree, socketPath;
  bool haveTree = false, haveSocket = false;
  kalpserver::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if (arg == "--allow-shared-folder") {
      options.allowSharedFolder = true;
      continue;
    }
    // An option that needs a value but is the last argument fails this test and ends in the
    // unexpected-argument branch; given twice, the later value wins.
    if ((arg == "--tree" || arg == "--socket") && i + 1 < argc) {
      (arg == "--tree" ? tree : socketPath) = argv[++i];
      (arg == "--tree" ? haveTree : haveSocket) = true;
      continue;
    }
    if ((arg == "--max-connections" || arg == "--max-connections-per-process" || arg == "--request-timeout" ||
         arg == "--callback-timeout" || arg == "--max-handles") &&
        i + 1 < argc) {
      long long value = 0;
      const bool connections = arg == "--max-connections" || arg == "--max-connections-per-process";
      // Upper bounds per option: 100000 for either connection count, 100000000 for --max-handles,
      // and 24 * 3600 * 1000 = 86400000 ms, one day, for either timeout; the counts thereby fit
      // the int fields they are cast to.
      const long long max = connections ? 100000 : arg == "--max-handles" ? 100000000 : 24LL * 3600 * 1000;
      if (!parsePositive(argv[++i], max, value)) {
        std::fprintf(stderr, "kalpapi-server: %s needs a whole number from 1 to %lld, not '%s'\n",
                     arg.c_str(), max, argv[i]);
        return 2;
      }
      if (arg == "--max-connections")
        options.maxConnections = static_cast<int>(value);
      else if (arg == "--max-connections-per-process")
        options.maxConnectionsPerProcess = static_cast<int>(value);
      else if (arg == "--max-handles")
        options.maxHandles = static_cast<int>(value);
      else
        (arg == "--request-timeout" ? options.requestTimeout : options.callbackTimeout) =
            std::chrono::milliseconds(value);
      continue;
    }
    std::fprintf(stderr, "kalpapi-server: unexpected argument '%s'\n", arg.c_str());
    usage(stderr);
    return 2;
  }
  if (!haveTree) {
    std::fprintf(stderr, "kalpapi-server: --tree FILE is required\n");
    usage(stderr);
    return 2;
  }
  if (!haveSocket) {
    socketPath = kalpwire::socketPath();
    // The folder is created only for a path found here, and only when
    // kalpwire::socketFromEnvironment() is false; a path given with --socket never has its folder
    // created.
    options.createFolder = !kalpwire::socketFromEnvironment();
  }

  // SIGINT and SIGTERM are taken through a signalfd; every thread started later inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocking must come before signalfd: a blocked SIGINT or SIGTERM stays pending and is read from
  // the descriptor instead of ending the process with its default action.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // With SIGPIPE ignored, sending to a client that has closed its end fails with EPIPE instead of
  // ending the server.
  signal(SIGPIPE, SIG_IGN);
  // A descriptor that becomes readable when SIGINT or SIGTERM is pending; it is -1 when it could
  // not be made, the value run() also takes for none.
  int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);

  // Large blocks (long requests and replies) go back to the system when freed, instead of
  // raising the threshold and staying in the heap: a burst of long frames leaves nothing held.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  kalpstore::Store store;
  // --max-handles becomes the store's per-process limit on handles and directory walks together.
  store.setHandleLimit(static_cast<size_t>(options.maxHandles));
  try {
    // A tree file that fails to load ends the program before any socket exists, with a message
    // naming the file and the place in the tree.
    store.loadFile(tree);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kalpapi-server: %s\n", e.what());
    return 1;
  }
  kalpserver::Server server(store, options);
  try {
    server.listen(socketPath);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kalpapi-server: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "kalpapi-server: serving '%s' on '%s'\n", tree.c_str(), socketPath.c_str());
  // Blocks until stop() or a stop signal; the store outlives the server because both are locals
  // here and the server, made later, is destroyed first.
  server.run(signalFd);
  std::fprintf(stderr, "kalpapi-server: stopped\n");
  return 0;
}
