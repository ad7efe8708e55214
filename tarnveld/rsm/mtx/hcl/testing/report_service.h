#pragma once
// A report service for tests: nginx on 127.0.0.1 with certificates of a test CA made by
// openssl at start, basic authentication, WebDAV PUT and static identifier replies. One
// instance serves several sites, each on a free port of its own:
//   trusted    the CA's certificate for localhost and 127.0.0.1
//   otherHost  the CA's certificate for another host name
//   untrusted  a self-signed certificate for localhost and 127.0.0.1
//   plain      no TLS
// The service's listening sockets are bound here, each on a free port, and handed to nginx
// open (nginx takes over the sockets named in its NGINX environment variable): a port chosen
// but let go before nginx binds it could be taken by another process in the meantime, and a
// connection that reaches it would then tell nothing of whether nginx is up.
// Every site has the same paths; a path prefix picks the service's behaviour:
//   ""         identifier 42, uploads stored
//   "/neg"     identifier -7, uploads stored
//   "/fail"    identifier 5, uploads answered with 500
//   "/authput" identifier 9 without authentication, uploads need a password the client lacks
//   "/stall"   the identifier request is never answered
//   "/trickle" identifier 42, its reply sent at 10 bytes a second (about a minute)
//   "/edge"    identifier 42 in a reply of exactly 64 KiB, uploads stored
//   "/long"    identifier 42 in a reply of 1 MiB: the first 80 KiB at once, then a byte a second
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/run_program.h"
#include "core/testing/temp_dir.h"

namespace Hcl::Testing {

class ReportService {
 public:
  enum Site { kTrusted, kOtherHost, kUntrusted, kPlain, kSiteCount };

  static constexpr const char* kUser = "hcl-report-user";
  static constexpr const char* kPassword = "Pw-7f3a9c21e5d04b8a";

  ReportService() = default;
  ReportService(const ReportService&) = delete;
  ReportService& operator=(const ReportService&) = delete;
  ~ReportService() {
    Stop();
  }

  // Makes the certificates and the configuration and starts nginx; an empty result is
  // success, anything else says what failed.
  std::string Start(const std::string& name) {
    namespace fs = std::filesystem;
    scratch_ = Common::Testing::TempDir(name);
    dir_ = scratch_.Path();
    if (dir_.empty()) return "no temporary directory";
    stallFd_ = ListenOnFreePort(stallPort_);
    if (stallFd_ < 0) return "no stall socket";
    // Held from here until nginx has them; closed here once it does, so that the sites
    // refuse connections as soon as nginx ends.
    struct Sockets {
      int fds[kSiteCount] = {-1, -1, -1, -1};
      ~Sockets() {
        for (int fd : fds)
          if (fd >= 0) close(fd);
      }
    } sites;
    for (int i = 0; i < kSiteCount; ++i) {
      sites.fds[i] = ListenOnFreePort(ports_[i]);
      if (sites.fds[i] < 0) return "no listening socket";
    }

    if (std::string e = MakeCertificates(); !e.empty()) return e;
    const std::string hashed = Run({"openssl", "passwd", "-apr1", kPassword});
    const std::string otherHashed = Run({"openssl", "passwd", "-apr1", "a-password-the-client-lacks"});
    if (hashed.empty() || otherHashed.empty()) return "openssl passwd failed";
    Write("htpasswd", std::string(kUser) + ":" + hashed);
    Write("htpasswd-other", std::string(kUser) + ":" + otherHashed);

    const std::pair<const char*, const char*> replies[] = {
        {"", R"({"status":0,"report_id":42})"},
        {"/neg", R"({"status":0,"report_id":-7})"},
        {"/fail", R"({"status":0,"report_id":5})"},
        {"/authput", R"({"status":0,"report_id":9})"},
    };
    for (const auto& [prefix, body] : replies) {
      fs::create_directories(dir_ + "/www" + prefix + "/scripts");
      Write(std::string("www") + prefix + "/scripts/get_id.py", std::string(body) + "\n");
    }
    // Valid replies padded with blanks to a given size.
    const std::string reply = R"({"status":0,"report_id":42})";
    const std::pair<const char*, std::size_t> padded[] = {{"/trickle", 600}, {"/edge", 65536}, {"/long", 1 << 20}};
    for (const auto& [prefix, size] : padded) {
      fs::create_directories(dir_ + "/www" + prefix + "/scripts");
      Write(std::string("www") + prefix + "/scripts/get_id.py", reply + std::string(size - reply.size(), ' '));
    }
    fs::create_directories(dir_ + "/tmp");
    Write("nginx.conf", Configuration());

    // Everything the child needs is made before the fork.
    std::string inherited = "NGINX=";
    for (int fd : sites.fds) inherited += std::to_string(fd) + ";";
    std::vector<std::string> environment = {inherited};
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "NGINX=", 6) != 0) environment.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = dir_ + "/nginx.out", prefix = dir_ + "/", conf = dir_ + "/nginx.conf",
                      log = dir_ + "/error.log";
    const char* nginx = access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
    const char* const argv[] = {nginx, "-p", prefix.c_str(), "-c", conf.c_str(), "-e", log.c_str(), nullptr};

    pid_ = fork();
    if (pid_ == 0) {
      Common::Testing::DefaultSignals({SIGTERM});  // Stop() and the end of the test process send it
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      for (int site : sites.fds) fcntl(site, F_SETFD, 0);  // these alone reach nginx
      execvpe(nginx, const_cast<char* const*>(argv), envp.data());
      _exit(127);
    }
    if (pid_ < 0) return "fork failed";
    // Ready when nginx has written its process id: it has read its configuration and taken
    // over the sockets then. Connections made before its worker runs wait in their backlog.
    const std::string pidLine = std::to_string(pid_) + "\n";
    for (int attempt = 0; attempt < 1500; ++attempt) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "nginx ended at start: " + Read("nginx.out") + Read("error.log");
      }
      if (Read("nginx.pid") == pidLine) return std::string();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "nginx did not start: " + Read("error.log");
  }

  // Starts the script of a second service that never answers "Expect: 100-continue", with
  // the trusted certificate and the same credentials, storing below "expect/"; returns its
  // port, 0 when it did not start.
  int StartExpectIgnoring(const std::string& script) {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    scriptPid_ = fork();
    if (scriptPid_ == 0) {
      Common::Testing::DefaultSignals({SIGTERM});  // Stop() and the end of the test process send it
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      const std::string cert = dir_ + "/trusted.crt", key = dir_ + "/trusted.key", root = dir_ + "/www/expect";
      execlp("python3", "python3", script.c_str(), cert.c_str(), key.c_str(), root.c_str(), kUser, kPassword, nullptr);
      _exit(127);
    }
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    return line.empty() ? 0 : std::stoi(line);
  }

  void Stop() {
    if (scriptPid_ > 0) {
      kill(scriptPid_, SIGTERM);
      waitpid(scriptPid_, nullptr, 0);
      scriptPid_ = -1;
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (stallFd_ >= 0) {
      close(stallFd_);
      stallFd_ = -1;
    }
  }

  // The service's base URL: scheme, host, port, the behaviour's prefix.
  std::string Url(Site site, const std::string& prefix = "", const char* host = "localhost") const {
    return std::string(site == kPlain ? "http" : "https") + "://" + host + ":" + std::to_string(ports_[site]) + prefix;
  }
  std::string CaFile() const { return dir_ + "/ca.crt"; }
  const std::string& Directory() const { return dir_; }

  // The uploaded files, by path below the web root.
  std::map<std::string, std::string> Stored() const {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ + "/www")) {
      const std::string path = fs::relative(entry.path(), dir_ + "/www").string();
      if (entry.is_regular_file() && path.find("/scripts/") == std::string::npos && path.rfind("scripts/", 0) != 0)
        files[path] = Read("www/" + path);
    }
    return files;
  }
  void ClearStored() const {
    namespace fs = std::filesystem;
    for (const char* prefix : {"", "/neg", "/fail", "/authput", "/expect", "/edge"})
      fs::remove_all(dir_ + "/www" + prefix + "/reports");
  }

  // The requests a site's access log holds so far, one line each.
  std::string AccessLog(Site site) const { return Read("access-" + std::to_string(site) + ".log"); }

 private:
  static int ListenOnFreePort(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd >= 0) close(fd);
      return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
  }

  std::string Run(const std::vector<std::string>& argv) const {
    Common::Testing::ProgramResult r = Common::Testing::RunProgram(argv, dir_);
    if (r.status != 0) return std::string();
    return r.out.empty() ? std::string("ok") : r.out;
  }
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string MakeCertificates() const {
    Write("openssl.cnf",
          "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = Report Test\n"
          "[ca]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
          "subjectKeyIdentifier = hash\n"
          "[local]\nbasicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n"
          "subjectAltName = DNS:localhost, IP:127.0.0.1\n"
          "[other]\nbasicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n"
          "subjectAltName = DNS:other.invalid\n");
    const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto req = [&](std::vector<std::string> args) {
      std::vector<std::string> argv = {"openssl", "req", "-config", "openssl.cnf"};
      argv.insert(argv.end(), key.begin(), key.end());
      argv.insert(argv.end(), args.begin(), args.end());
      return !Run(argv).empty();
    };
    auto sign = [&](const std::string& name, const std::string& section) {
      return req({"-new", "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name}) &&
             !Run({"openssl", "x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-set_serial",
                   std::to_string(1000 + section.size()), "-days", "2", "-out", name + ".crt", "-extfile",
                   "openssl.cnf", "-extensions", section})
                  .empty();
    };
    if (!req({"-x509", "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=Report Test CA",
              "-extensions", "ca"}) ||
        !sign("trusted", "local") || !sign("other", "other") ||
        !req({"-x509", "-keyout", "untrusted.key", "-out", "untrusted.crt", "-days", "2", "-subj", "/CN=localhost",
              "-extensions", "local"}))
      return "openssl could not make the certificates";
    return std::string();
  }

  std::string Configuration() const {
    const std::string d = dir_ + "/";
    std::ostringstream c;
    if (geteuid() == 0) c << "user root root;\n";  // the workers read the test's private folder
    c << "daemon off;\nworker_processes 1;\npid " << d << "nginx.pid;\nerror_log " << d << "error.log;\n"
      << "events { worker_connections 64; }\n"
      << "http {\n"
      << "  default_type application/octet-stream;\n"
      << "  client_body_temp_path " << d << "tmp/body;\n  proxy_temp_path " << d << "tmp/proxy;\n"
      << "  fastcgi_temp_path " << d << "tmp/fastcgi;\n  uwsgi_temp_path " << d << "tmp/uwsgi;\n"
      << "  scgi_temp_path " << d << "tmp/scgi;\n";
    const char* certificates[] = {"trusted", "other", "untrusted", nullptr};
    for (int site = 0; site < kSiteCount; ++site) {
      c << "  server {\n    listen 127.0.0.1:" << ports_[site] << (certificates[site] ? " ssl" : "") << ";\n";
      if (certificates[site])
        c << "    ssl_certificate " << d << certificates[site] << ".crt;\n    ssl_certificate_key " << d
          << certificates[site] << ".key;\n";
      c << "    access_log " << d << "access-" << site << ".log;\n"
        << "    root " << d << "www;\n"
        << "    auth_basic \"reports\";\n    auth_basic_user_file " << d << "htpasswd;\n"
        << "    client_max_body_size 64m;\n"
        << "    location / { }\n"
        << "    location /reports/ { dav_methods PUT; create_full_put_path on; }\n"
        << "    location /neg/reports/ { dav_methods PUT; create_full_put_path on; }\n"
        << "    location /fail/reports/ { return 500; }\n"
        << "    location /authput/scripts/ { auth_basic off; }\n"
        << "    location /authput/reports/ { auth_basic_user_file " << d
        << "htpasswd-other; dav_methods PUT; create_full_put_path on; }\n"
        << "    location /edge/reports/ { dav_methods PUT; create_full_put_path on; }\n"
        << "    location /trickle/ { limit_rate 10; }\n"
        << "    location /long/ { limit_rate_after 80k; limit_rate 1; }\n"
        << "    location /stall/ { proxy_pass http://127.0.0.1:" << stallPort_ << "; proxy_read_timeout 60s; }\n"
        << "  }\n";
    }
    c << "}\n";
    return c.str();
  }

  Common::Testing::TempDir scratch_;
  std::string dir_;  // scratch_'s path
  int ports_[kSiteCount] = {};
  int stallPort_ = 0;
  int stallFd_ = -1;
  pid_t pid_ = -1;
  pid_t scriptPid_ = -1;
};

}  // namespace Hcl::Testing
