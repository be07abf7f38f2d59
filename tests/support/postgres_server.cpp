/*
 * Runs a throwaway PostgreSQL server for tests as a child process. The constructor finds the
 * binaries, picks an account to drop to when running as root, creates and hands over a temporary
 * directory, runs initdb through spawn and waits for it, then picks a port and calls start, which
 * spawns postgres and polls until it answers. stop, freeze, thaw and query all work from the
 * shared pid_, port_ and dir_, so start after stop reuses the same port and data.
 */
#include "support/postgres_server.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/child_fds.h"
#include "support/temp_dir.h"

namespace kova_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* INSTALL_HINT =
    "PostgreSQL is not installed: the key server's PostgreSQL tests need initdb and postgres "
    "(Debian packages postgresql and libpq-dev, installed by scripts/install-deps.sh)";

// The directory holding initdb and postgres, or "" when there is none.
std::string findBinaries() {
  std::vector<fs::path> candidates;
  std::error_code ec;
  for (const auto& version : fs::directory_iterator("/usr/lib/postgresql", ec))
    candidates.push_back(version.path() / "bin");
  // The newest version first: version folders are numbers.
  std::sort(candidates.begin(), candidates.end(), [](const fs::path& a, const fs::path& b) {
    // Each candidate is VERSION/bin, so the version is the parent folder's name:
    // "/usr/lib/postgresql/16/bin" compares as 16 and sorts before 15. A folder whose name is not
    // a number reads as 0 and goes last.
    return std::atoi(a.parent_path().filename().c_str()) >
           std::atoi(b.parent_path().filename().c_str());
  });
  if (const char* path = std::getenv("PATH")) {
    std::string text = path;
    // Splits PATH on ':' and keeps empty entries: "/a::/b:" yields "/a", "", "/b" and "", because
    // start reaching text.size() still runs the loop once. The check below skips empty entries.
    for (std::size_t start = 0; start <= text.size();) {
      const auto end = text.find(':', start);
      candidates.emplace_back(text.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  // The first directory that holds both programs as executables wins, and one holding only initdb
  // is passed over.
  for (const auto& directory : candidates) {
    if (!directory.empty() && ::access((directory / "initdb").c_str(), X_OK) == 0 &&
        ::access((directory / "postgres").c_str(), X_OK) == 0) {
      return directory.string();
    }
  }
  return std::string();
}

// Binding to port 0 on loopback lets the kernel pick an unused port, and the acceptor closes on
// return so postgres can bind that port.
unsigned short freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(0)});
  return acceptor.local_endpoint().port();
}

// Whether every folder from `path` up lets any user pass (o+x), so that
// the server account reaches a directory made below it.
bool passableByAll(const fs::path& path) {
  // Walks from the absolute path up to the root, e.g. /home/u/t checks /home/u/t, /home/u, /home
  // and /; a folder that cannot be stat'ed counts as not passable.
  for (fs::path at = fs::absolute(path); !at.empty(); at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
    // The root's parent is the root itself, so without this break the loop would never end.
    if (at == at.root_path()) break;
  }
  return true;
}

struct ConnFree {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ResultFree {
  void operator()(PGresult* result) const { PQclear(result); }
};

}  // namespace

bool PostgresServer::installed(std::string* reason) {
  if (!findBinaries().empty()) return true;
  if (reason != nullptr) *reason = INSTALL_HINT;
  return false;
}

PostgresServer::PostgresServer() {
  bin_ = findBinaries();
  if (bin_.empty()) throw std::runtime_error(INSTALL_HINT);
  // Only an effective root user drops privileges; otherwise the programs run as the test's own
  // account and uid_ and gid_ stay 0.
  drop_privileges_ = ::geteuid() == 0;
  if (drop_privileges_) {
    const passwd* account = ::getpwnam("postgres");
    if (account == nullptr) account = ::getpwnam("nobody");
    if (account == nullptr)
      throw std::runtime_error("running as root, and neither \"postgres\" nor \"nobody\" exists "
                               "to run PostgreSQL as (it refuses to run as root)");
    uid_ = account->pw_uid;
    gid_ = account->pw_gid;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  if (drop_privileges_ && !passableByAll(base)) base = "/tmp";
  std::string templ = base + "/kova-pg-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + base);
  dir_ = templ;
  // The account must own the directory because initdb creates the data folder inside it and
  // postgres puts its unix socket there (-k).
  if (drop_privileges_ && ::chown(dir_.c_str(), uid_, gid_) != 0) {
    fs::remove_all(dir_);
    throw std::runtime_error("cannot hand " + dir_ + " to the PostgreSQL account");
  }
  try {
    const pid_t initdb =
        spawn({bin_ + "/initdb", "--pgdata=" + dir_ + "/data", std::string("--username=") + SUPERUSER,
               "--auth=trust", "--encoding=UTF8", "--locale=C", "--no-sync"},
              dir_ + "/initdb.log");
    // initdb runs to completion before anything else; a non-zero or signalled exit throws with the
    // text of its log.
    int status = 0;
    ::waitpid(initdb, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error("initdb failed: " + readFile(dir_ + "/initdb.log"));
    port_ = freePort();
    start();
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    throw;
  }
}

PostgresServer::~PostgresServer() {
  stop();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

pid_t PostgresServer::spawn(std::vector<std::string> argv, const std::string& log) const {
  const std::vector<char*> args = execArguments(argv);
  // Appending keeps earlier output across restarts. O_CLOEXEC closes this descriptor at exec,
  // while the copies that dup2 makes on standard output and error stay open.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot write " + log);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out);
    throw std::runtime_error("fork failed");
  }
  // In the child, standard input comes from /dev/null and output and error go to the log before
  // the credentials change. setgroups and setgid must come before setuid, since they need root. An
  // exit code of 126 reaches the parent as a failed initdb or an early exit of postgres.
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    // The account first: execChild asks to die with the test afterwards,
    // because a change of credentials clears that request.
    if (drop_privileges_ &&
        (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0)) {
      ::_exit(126);
    }
    if (::chdir(dir_.c_str()) != 0) ::_exit(126);
    execChild(parent, args);
  }
  ::close(out);
  return pid;
}

std::string PostgresServer::url(const std::string& database) const {
  return std::string("postgresql://") + SUPERUSER + "@127.0.0.1:" + std::to_string(port_) + "/" +
         database;
}

void PostgresServer::start() {
  if (pid_ > 0) return;
  const std::string log = dir_ + "/postgres.log";
  pid_ = spawn({bin_ + "/postgres", "-D", dir_ + "/data", "-h", "127.0.0.1", "-p",
                std::to_string(port_), "-k", dir_, "-c", "fsync=off", "-c",
                "synchronous_commit=off", "-c", "full_page_writes=off", "-c",
                "shared_buffers=16MB", "-c", "max_connections=60"},
               log);
  const std::string probe = "host=127.0.0.1 port=" + std::to_string(port_) +
                            " dbname=postgres connect_timeout=2 user=" + SUPERUSER;
  // Polls every 20 ms for up to 60 s. It checks first whether postgres has died, so a failed start
  // reports its log at once instead of waiting out the deadline.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("postgres exited at start: " + readFile(log));
    }
    // PQping sends no query; any result other than PQPING_OK, such as a server still starting or
    // no response, keeps the loop polling.
    if (PQping(probe.c_str()) == PQPING_OK) return;
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("postgres did not answer: " + readFile(log));
    }
    std::this_thread::sleep_for(20ms);
  }
}

void PostgresServer::stop() {
  if (pid_ <= 0) return;
  thaw();                // a frozen server could not shut down
  ::kill(pid_, SIGINT);  // fast shutdown
  int status = 0;
  // SIGINT gets 20 s, polled every 10 ms, and then comes SIGKILL with a blocking wait, so pid_ is
  // -1 on every return.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void PostgresServer::signalAll(int signal) const {
  if (pid_ <= 0) return;
  // Scans the numeric /proc entries for processes whose parent pid is pid_. Processes started by
  // those children are not included.
  std::vector<pid_t> processes{pid_};
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "PID (COMMAND) STATE PPID ...": the command may hold spaces.
    const std::string stat = readFile(entry.path() / "stat");
    // In "123 (postgres) S 4567 ...", the last ')' is followed by " S ", so the parent pid starts
    // four characters after it; rfind copes with a ')' inside the command. A process gone mid-scan
    // reads as "" and is skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    if (std::atoi(stat.c_str() + close + 4) == pid_) processes.push_back(std::stoi(name));
  }
  for (const pid_t process : processes) ::kill(process, signal);
}

void PostgresServer::freeze() { signalAll(SIGSTOP); }

void PostgresServer::thaw() { signalAll(SIGCONT); }

// The counter keeps names unique within this server (kova_test_1, kova_test_2, ...). The statement
// runs in the postgres database, which initdb creates.
std::string PostgresServer::createDatabase() {
  const std::string name = "kova_test_" + std::to_string(++databases_);
  query("postgres", "CREATE DATABASE " + name);
  return name;
}

std::vector<std::vector<std::string>> PostgresServer::query(const std::string& database,
                                                            const std::string& sql) const {
  const std::string target = "host=127.0.0.1 port=" + std::to_string(port_) +
                             " connect_timeout=5 user=" + SUPERUSER + " dbname=" + database;
  const std::unique_ptr<PGconn, ConnFree> conn(PQconnectdb(target.c_str()));
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK)
    throw std::runtime_error("cannot reach PostgreSQL: " +
                             std::string(conn ? PQerrorMessage(conn.get()) : "out of memory"));
  const std::unique_ptr<PGresult, ResultFree> result(PQexec(conn.get(), sql.c_str()));
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    throw std::runtime_error("PostgreSQL: " + std::string(PQerrorMessage(conn.get())));
  std::vector<std::vector<std::string>> rows;
  // Values come back as text, and for a SQL NULL PQgetvalue returns an empty string, so NULL and
  // '' look the same.
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    std::vector<std::string>& columns = rows.emplace_back();
    for (int column = 0; column < PQnfields(result.get()); ++column)
      columns.emplace_back(PQgetvalue(result.get(), row, column));
  }
  return rows;
}

bool keyserverSuitesOnPostgres() {
  const char* store = std::getenv("KOVA_TEST_KEYSERVER_STORE");
  return store != nullptr && std::string(store) == "postgres";
}

}  // namespace kova_test
