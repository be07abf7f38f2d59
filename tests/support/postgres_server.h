#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kova_test {

// A PostgreSQL server child process for tests: a cluster made with initdb in
// a fresh temporary directory, listening on 127.0.0.1 and a free port (and
// on a unix socket in that directory), trusting local connections of the
// superuser "kova", tuned for speed over durability.
//
// initdb and postgres refuse to run as root. When the test runs as root
// (as in CI), the directory is handed to the "postgres" account (made by
// Debian's postgresql package), or "nobody" where there is none, and the
// forked child drops to that account (setgroups, setgid, setuid) before it
// runs the programs. The directory lies under $TMPDIR when every folder
// above it lets that account pass, under /tmp otherwise.
//
// The binaries are looked for under /usr/lib/postgresql/*/bin (the newest
// version first) and on PATH. The constructor waits until the server
// answers and throws std::runtime_error otherwise. stop() and start() end
// and restart it on the same port and data. Dropping it stops it and
// removes the directory.
class PostgresServer {
 public:
  static constexpr const char* SUPERUSER = "kova";

  PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;
  ~PostgresServer();

  // Whether the server programs are installed; when not, why (what to
  // install) in `reason`.
  static bool installed(std::string* reason = nullptr);

  unsigned short port() const { return port_; }
  pid_t pid() const { return pid_; }
  // postgresql://kova@127.0.0.1:PORT/DATABASE, as kova-keyserver --store takes it.
  std::string url(const std::string& database) const;
  // Makes a new empty database; its name.
  std::string createDatabase();

  void start();
  // A fast shutdown (open sessions are ended), waited for.
  void stop();
  // Stops (SIGSTOP) or resumes (SIGCONT) the server and every process of
  // it: a database that still holds its links but answers nothing.
  void freeze();
  void thaw();

  // Runs `sql` in `database`; the rows, each as its column texts (NULL as "").
  // Throws std::runtime_error with the server's text on failure.
  std::vector<std::vector<std::string>> query(const std::string& database,
                                              const std::string& sql) const;

 private:
  // Sends `signal` to the server and to every process it started.
  void signalAll(int signal) const;
  // Runs `argv` in a child as the server account, output to `log`; its pid.
  pid_t spawn(std::vector<std::string> argv, const std::string& log) const;

  std::string bin_;
  std::string dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool drop_privileges_ = false;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
  int databases_ = 0;
};

// The store the key server suites run their servers on: PostgreSQL when the
// environment variable KOVA_TEST_KEYSERVER_STORE is "postgres" (the test
// command runs them once that way and once on SQLite), SQLite otherwise.
bool keyserverSuitesOnPostgres();

}  // namespace kova_test
