// osk_script_runner: runs one Osk test script through the real trinx binary
// and checks what it did.
//
//   osk_script_runner <path-to-trinx> <script.osk>
//
// trinx is started with argv[0] = "trinx" (so the usage text is stable), the
// script's directory as working directory (so relative imports work), no
// shell, and standard input from /dev/null unless a stdin directive names a
// file. Directives are comments in the script, anywhere on a line:
//
//   // expect: <text>       one line of standard output. All expect lines, in
//                           file order and each followed by "\n", must equal
//                           standard output exactly; with none, the script
//                           must print nothing. "// expect: " alone is an
//                           empty line.
//   // expect raw: <text>   output bytes without a line end, in file order
//                           among the expect lines; \n, \t, \\ and \xNN are
//                           decoded (for zero bytes, or no final newline).
//   // expect error: <text> standard error contains <text> (several allowed).
//   // expect error once: <text>
//                           standard error contains <text> exactly once: a
//                           report must not be repeated (several allowed).
//   // expect stdout: <file> standard output equals this file byte for byte
//                           (path relative to the script); not together with
//                           expect lines.
//   // expect stderr: <file> standard error equals this file byte for byte
//                           (path relative to the script).
//   // expect exit: <n>     the exit status (default 0).
//   // run: <words>         the words after trinx, split on blanks, with
//                           {script} replaced by the script's file name,
//                           {dir} by its directory's absolute path and
//                           {port} by a TCP port that was free on 127.0.0.1
//                           when the test began (default: {script}).
//   // peer: <words>        another trinx, run in the same directory at the
//                           same time (several allowed; words as for run:,
//                           with the same {port}), such as the clients of a
//                           server script. Each must exit with 0, within the
//                           same time, without a sanitizer or leak report;
//                           its output is shown when the test fails.
//   // requires: <a,b>      skip the test (exit code 77) unless each module
//                           can be imported, e.g. one not built yet.
//   // stdin: <file>        feed this file (relative to the script) to stdin.
//   // env: NAME=value      set a variable for trinx (several allowed), e.g.
//                           SDL_VIDEODRIVER=x11 for a test that needs GL;
//   // env: -NAME           or remove it from trinx's environment.
//   // max rss: <n>K|M      trinx's peak resident memory must stay below this.
//                           Not checked when OSK_NO_RSS_LIMIT is set (the
//                           sanitizer build, whose shadow memory and
//                           quarantine say nothing about the program's own).
//   // memory limit: <n>M   trinx cannot get more memory than this, so that a
//                           test can grow a container until allocation fails:
//                           its address space is limited to <n> MB. In the
//                           sanitizer build (OSK_SANITIZED set), where the
//                           shadow memory needs terabytes of address space,
//                           each single allocation above <n> MB fails instead.
//
// Standard output is compared after two replacements on both sides: every
// run of 9 or more hexadecimal digits following "0x" becomes "0x<addr>"
// (printed objects show their addresses, which change from run to run,
// while integers print at most 8 digits), and the numbers of the compiler's
// unique names (__body0026, __try0031, ...) count from the smallest one in
// the text (__body0000, __try0005): they come from one counter of the
// runtime, which everything compiled before the script advances too.
//
// Whatever the directives say, the test fails when trinx dies from a signal,
// runs longer than OSK_SCRIPT_TIMEOUT seconds (default 50, below ctest's 60
// so the report still gets printed), when the runtime's shut-down warning
// about "a memory leak somewhere" appears, or when a sanitizer reports.
//
// The same program runs the examples of the guide under docs/ (see "Guide
// examples" below).
//
// Exit status: 0 pass, 1 fail, 2 the test itself is malformed, 77 skipped (a
// guide example or a script whose feature is missing).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

struct Directives {
  std::string expected_stdout;
  bool has_expect = false;
  std::vector<std::string> stderr_contains;
  std::vector<std::string> stderr_once;
  std::optional<std::string> stdout_file;
  std::optional<std::string> stderr_file;
  int exit_status = 0;
  bool has_exit = false;
  std::optional<std::string> run;
  std::optional<std::string> stdin_file;
  std::vector<std::string> env;
  std::vector<std::string> peers;  // the words of each peer
  std::string features;            // modules the test requires, comma-separated
  long max_rss_kb = 0;             // 0: no limit
  long memory_limit_mb = 0;        // 0: no limit
};

struct Outcome {
  std::string out;
  std::string err;
  bool exited = false;
  int status = 0;  // exit status, or the signal number when !exited
  bool timed_out = false;
  long max_rss_kb = 0;  // peak resident set of trinx
};

[[noreturn]] void malformed(const std::string& script, int line, const std::string& why) {
  if (line > 0) {
    fprintf(stderr, "%s:%d: %s\n", script.c_str(), line, why.c_str());
  } else {
    fprintf(stderr, "%s: %s\n", script.c_str(), why.c_str());
  }
  exit(2);
}

bool read_file(const std::string& path, std::string* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

bool read_fd(int fd, std::string* out) {
  if (lseek(fd, 0, SEEK_SET) < 0) return false;
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Finds the directive on one line, if any: the first "//" followed by a
// directive keyword. Answers false when there is none.
bool find_directive(std::string_view line, std::string* key, std::string_view* value, bool* looks_like_one) {
  static constexpr std::string_view kKeys[] = {
      "expect error:",  "expect error once:",
      "expect stdout:", "expect stderr:",
      "expect exit:",   "expect raw:",
      "expect:",        "run:",
      "stdin:",         "env:",
      "max rss:",       "memory limit:",
      "peer:",          "requires:",
  };
  *looks_like_one = false;
  for (size_t pos = line.find("//"); pos != std::string_view::npos; pos = line.find("//", pos + 2)) {
    std::string_view rest = line.substr(pos + 2);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    for (std::string_view k : kKeys) {
      if (rest.substr(0, k.size()) == k) {
        *key = std::string(k);
        *value = rest.substr(k.size());
        return true;
      }
    }
    // "// expect exits: 3" and the like are typos, not comments: a silently
    // ignored expectation would make the test pass for the wrong reason.
    if (rest.substr(0, 6) == "expect") {
      size_t i = 6;
      while (i < rest.size() && (rest[i] == ' ' || (rest[i] >= 'a' && rest[i] <= 'z'))) i++;
      if (i < rest.size() && rest[i] == ':') *looks_like_one = true;
    }
  }
  return false;
}

// Decodes \n, \t, \\ and \xNN; answers false on a malformed escape.
bool unescape(std::string_view text, std::string* out) {
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (++i >= text.size()) return false;
    switch (text[i]) {
      case 'n': *out += '\n'; break;
      case 't': *out += '\t'; break;
      case '\\': *out += '\\'; break;
      case 'x': {
        if (i + 2 >= text.size() || !isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !isxdigit(static_cast<unsigned char>(text[i + 2]))) {
          return false;
        }
        long v = strtol(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16);
        *out += static_cast<char>(v);
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

Directives parse(const std::string& script, const std::string& source) {
  Directives d;
  int number = 0;
  for (std::string& line : split_lines(source)) {
    number++;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string key;
    std::string_view value;
    bool looks_like_one = false;
    if (!find_directive(line, &key, &value, &looks_like_one)) {
      if (looks_like_one) malformed(script, number, "unknown directive: " + line);
      continue;
    }
    if (key == "expect:") {
      // One blank separates the colon from the text; the rest is the line.
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      d.expected_stdout.append(value);
      d.expected_stdout += '\n';
      d.has_expect = true;
      continue;
    }
    if (key == "expect raw:") {
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (!unescape(value, &d.expected_stdout)) malformed(script, number, "expect raw: bad escape in " + line);
      d.has_expect = true;
      continue;
    }
    std::string v = trim(value);
    if (key == "expect error:") {
      if (v.empty()) malformed(script, number, "expect error: needs a text");
      d.stderr_contains.push_back(v);
    } else if (key == "expect error once:") {
      if (v.empty()) malformed(script, number, "expect error once: needs a text");
      d.stderr_once.push_back(v);
    } else if (key == "expect stdout:") {
      if (d.stdout_file) malformed(script, number, "more than one expect stdout:");
      if (v.empty()) malformed(script, number, "expect stdout: needs a file name");
      d.stdout_file = v;
    } else if (key == "expect stderr:") {
      if (d.stderr_file) malformed(script, number, "more than one expect stderr:");
      if (v.empty()) malformed(script, number, "expect stderr: needs a file name");
      d.stderr_file = v;
    } else if (key == "expect exit:") {
      if (d.has_exit) malformed(script, number, "more than one expect exit:");
      char* end = nullptr;
      errno = 0;
      long n = strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || errno || n < 0 || n > 255) {
        malformed(script, number, "expect exit: needs a number from 0 to 255, not \"" + v + "\"");
      }
      d.exit_status = static_cast<int>(n);
      d.has_exit = true;
    } else if (key == "run:") {
      if (d.run) malformed(script, number, "more than one run:");
      d.run = v;
    } else if (key == "stdin:") {
      if (d.stdin_file) malformed(script, number, "more than one stdin:");
      if (v.empty()) malformed(script, number, "stdin: needs a file name");
      d.stdin_file = v;
    } else if (key == "env:") {
      // NAME=value sets a variable, -NAME removes it.
      bool unset = !v.empty() && v.front() == '-' && v.size() > 1 && v.find('=') == std::string::npos;
      if (!unset && (v.find('=') == std::string::npos || v.front() == '=')) {
        malformed(script, number, "env: needs NAME=value or -NAME, not \"" + v + "\"");
      }
      d.env.push_back(v);
    } else if (key == "peer:") {
      if (v.empty()) malformed(script, number, "peer: needs trinx's words");
      d.peers.push_back(v);
    } else if (key == "requires:") {
      if (v.empty()) malformed(script, number, "requires: needs module names");
      d.features += v + ",";
    } else if (key == "max rss:") {
      char* end = nullptr;
      long n = strtol(v.c_str(), &end, 10);
      long unit = end && *end == 'M' ? 1024 : end && *end == 'K' ? 1 : 0;
      if (v.empty() || n <= 0 || unit == 0 || end[1] != 0) {
        malformed(script, number, "max rss: needs a size like 64M or 500K, not \"" + v + "\"");
      }
      d.max_rss_kb = n * unit;
    } else if (key == "memory limit:") {
      char* end = nullptr;
      long n = strtol(v.c_str(), &end, 10);
      if (v.empty() || n <= 0 || !end || *end != 'M' || end[1] != 0) {
        malformed(script, number, "memory limit: needs a size like 128M, not \"" + v + "\"");
      }
      d.memory_limit_mb = n;
    }
  }
  if (d.stdout_file && d.has_expect) malformed(script, 0, "expect stdout: and expect: lines together");
  return d;
}

// Replaces the digits of every "0x" followed by 9 or more hexadecimal
// digits with "<addr>".
std::string without_addresses(const std::string& text) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "0x") == 0) {
      size_t j = i + 2;
      while (j < text.size() && hex(text[j])) j++;
      if (j - (i + 2) >= 9) {
        out += "0x<addr>";
        i = j;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// Renumbers the compiler's unique names relative to the smallest number
// among them.
std::string relative_unique_names(const std::string& text) {
  static constexpr std::string_view kPrefixes[] = {"__anonymous_function",
                                                   "__function",
                                                   "__forstat",
                                                   "__condstat",
                                                   "__switchstat",
                                                   "__except",
                                                   "__untry",
                                                   "__body",
                                                   "__try",
                                                   "__sym"};
  struct Found {
    size_t digits, end;
    long number;
  };
  std::vector<Found> found;
  for (size_t i = text.find("__"); i != std::string::npos; i = text.find("__", i + 2)) {
    for (std::string_view p : kPrefixes) {
      if (text.compare(i, p.size(), p) != 0) continue;
      size_t j = i + p.size(), k = j;
      while (k < text.size() && text[k] >= '0' && text[k] <= '9') k++;
      if (k - j >= 4) found.push_back({j, k, std::stol(text.substr(j, k - j))});
      break;
    }
  }
  if (found.empty()) return text;
  long least = found[0].number;
  for (const Found& f : found) least = std::min(least, f.number);
  std::string out;
  size_t at = 0;
  for (const Found& f : found) {
    char number[24];
    snprintf(number, sizeof number, "%.4ld", f.number - least);
    out.append(text, at, f.digits - at);
    out += number;
    at = f.end;
  }
  return out + text.substr(at);
}

// Standard output as it is compared.
std::string comparable(const std::string& text) { return relative_unique_names(without_addresses(text)); }

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') i++;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::string replace_all(std::string s, std::string_view what, std::string_view with) {
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
  return s;
}

int temp_file() {
  const char* dir = getenv("TMPDIR");
  std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/osk_script_runner.XXXXXX";
  int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "cannot create a temporary file %s: %s\n", pattern.c_str(), strerror(errno));
    exit(2);
  }
  unlink(pattern.c_str());
  return fd;
}

// Every trinx started and not yet waited for, so that a signal ends them
// all (each is its own process group, with whatever it started).
constexpr int kMaxChildren = 64;
pid_t g_children[kMaxChildren];

void kill_child_and_exit(int sig) {
  for (pid_t pid : g_children) {
    if (pid > 0) kill(-pid, SIGKILL);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A trinx started and not yet waited for: its process, its captured output
// and the pipe on which a failed exec reports.
struct Started {
  pid_t pid = 0;
  int out = -1, err = -1, report = -1;
};

Started start_trinx(const std::string& trinx, const std::string& dir, const std::vector<std::string>& words,
                    const std::string& stdin_path, const std::vector<std::string>& env, long address_space_mb = 0) {
  int in = open(stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    fprintf(stderr, "cannot open %s: %s\n", stdin_path.c_str(), strerror(errno));
    exit(2);
  }
  int out = temp_file();
  int err = temp_file();
  // Tells the parent why exec failed; closes by itself when exec succeeds.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    perror("pipe2");
    exit(2);
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("trinx"));
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (char** e = environ; *e; e++) {
    std::string_view entry(*e);
    bool overridden = false;
    for (const std::string& mine : env) {
      std::string name = mine.front() == '-' ? mine.substr(1) + "=" : mine.substr(0, mine.find('=') + 1);
      if (entry.substr(0, name.size()) == name) overridden = true;
    }
    if (!overridden) env_store.emplace_back(entry);
  }
  for (const std::string& mine : env) {
    if (mine.front() != '-') env_store.push_back(mine);
  }
  std::vector<char*> envp;
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    exit(2);
  }
  if (pid == 0) {
    // Its own process group, so a timeout also ends what the script started.
    setpgid(0, 0);
    int code = 0;
    const char* step = "setrlimit";
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(address_space_mb) << 20;
    bool limited = address_space_mb == 0 || setrlimit(RLIMIT_AS, &limit) == 0;
    if (limited) step = "chdir";
    if (limited && chdir(dir.c_str()) == 0) {
      step = "redirect";
      if (dup2(in, 0) >= 0 && dup2(out, 1) >= 0 && dup2(err, 2) >= 0) {
        step = "exec";
        execve(trinx.c_str(), argv.data(), envp.data());
      }
    }
    code = errno;
    char msg[256];
    int n = snprintf(msg, sizeof msg, "%s: %s", step, strerror(code));
    if (n > 0) {
      ssize_t ignored = write(report[1], msg, static_cast<size_t>(n));
      (void)ignored;
    }
    _exit(127);
  }
  for (pid_t& slot : g_children) {
    if (slot == 0) {
      slot = pid;
      break;
    }
  }
  setpgid(pid, pid);  // also from here, so the group exists before any kill
  close(report[1]);
  close(in);
  return Started{pid, out, err, report[0]};
}

// Waits for a started trinx until the deadline (then kills it) and
// collects what it did.
Outcome finish_trinx(const std::string& trinx, const std::string& dir, const Started& s, double deadline) {
  pid_t pid = s.pid;
  Outcome o;
  int wstatus = 0;
  rusage usage{};
  long nap_ns = 1000000;
  for (;;) {
    pid_t r = wait4(pid, &wstatus, WNOHANG, &usage);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      perror("waitpid");
      exit(2);
    }
    if (now_seconds() > deadline) {
      o.timed_out = true;
      kill(-pid, SIGKILL);
      while (wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {}
      break;
    }
    timespec nap{0, nap_ns};
    nanosleep(&nap, nullptr);
    if (nap_ns < 20000000) nap_ns *= 2;
  }
  for (pid_t& slot : g_children) {
    if (slot == pid) slot = 0;
  }
  o.max_rss_kb = usage.ru_maxrss;
  int out = s.out, err = s.err;

  std::string failure;
  char buf[256];
  ssize_t n;
  while ((n = read(s.report, buf, sizeof buf)) > 0) failure.append(buf, static_cast<size_t>(n));
  close(s.report);
  if (!failure.empty()) {
    fprintf(stderr, "could not start %s in %s: %s\n", trinx.c_str(), dir.c_str(), failure.c_str());
    exit(2);
  }

  if (!read_fd(out, &o.out) || !read_fd(err, &o.err)) {
    perror("reading the captured output");
    exit(2);
  }
  close(out);
  close(err);
  if (WIFEXITED(wstatus)) {
    o.exited = true;
    o.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    o.status = WTERMSIG(wstatus);
  }
  return o;
}

// A TCP port free on 127.0.0.1 at this moment: bound with port 0, read back
// and let go. Fixed ports would clash between tests run in parallel.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

Outcome run_trinx(const std::string& trinx, const std::string& dir, const std::vector<std::string>& words,
                  const std::string& stdin_path, const std::vector<std::string>& env, double timeout,
                  long address_space_mb = 0) {
  Started s = start_trinx(trinx, dir, words, stdin_path, env, address_space_mb);
  return finish_trinx(trinx, dir, s, now_seconds() + timeout);
}

// A line as it is shown in a report: control characters escaped so that
// stray "\r" or escape sequences are visible.
std::string shown(const std::string& line) {
  std::string s;
  for (unsigned char c : line) {
    if (c < 0x20 && c != '\t') {
      char esc[8];
      snprintf(esc, sizeof esc, "\\x%02x", c);
      s += esc;
    } else if (c == 0x7f) {
      s += "\\x7f";
    } else {
      s += static_cast<char>(c);
    }
  }
  if (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s += "<-- trailing blank";
  return s;
}

constexpr size_t kShowLines = 200;

void print_block(const char* title, const std::string& text) {
  if (text.empty()) {
    printf("%s: (empty)\n", title);
    return;
  }
  printf("%s:\n", title);
  std::vector<std::string> lines = split_lines(text);
  size_t from = lines.size() > kShowLines ? lines.size() - kShowLines : 0;
  if (from > 0) printf("    ... %zu earlier lines not shown\n", from);
  for (size_t i = from; i < lines.size(); i++) printf("    %s\n", shown(lines[i]).c_str());
  if (text.back() != '\n') printf("    \\ no newline at the end\n");
}

// A line diff of expected against actual ("-" expected only, "+" actual
// only), from a longest common subsequence; for very long texts it falls
// back to showing both in full.
void print_diff(const std::string& expected, const std::string& actual) {
  std::vector<std::string> a = split_lines(expected);
  std::vector<std::string> b = split_lines(actual);
  // Tell a missing final newline apart from a complete last line.
  if (!expected.empty() && expected.back() != '\n') a.back() += "\\ no newline at the end";
  if (!actual.empty() && actual.back() != '\n') b.back() += "\\ no newline at the end";
  size_t n = a.size(), m = b.size();
  if ((n + 1) * (m + 1) > 16u * 1024 * 1024) {
    print_block("  expected", expected);
    print_block("  actual", actual);
    return;
  }
  std::vector<uint32_t> lcs((n + 1) * (m + 1), 0);
  auto at = [&](size_t i, size_t j) -> uint32_t& { return lcs[i * (m + 1) + j]; };
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  printf("    --- expected\n    +++ actual\n");
  size_t i = 0, j = 0, printed = 0;
  while ((i < n || j < m) && printed < 2 * kShowLines) {
    if (i < n && j < m && a[i] == b[j]) {
      printf("      %s\n", shown(a[i]).c_str());
      i++, j++;
    } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
      printf("    - %s\n", shown(a[i]).c_str());
      i++;
    } else {
      printf("    + %s\n", shown(b[j]).c_str());
      j++;
    }
    printed++;
  }
  if (i < n || j < m) printf("    ... (diff cut short)\n");
}

std::string absolute(const char* path, const char* what) {
  char* real = realpath(path, nullptr);
  if (!real) {
    fprintf(stderr, "cannot find the %s %s: %s\n", what, path, strerror(errno));
    exit(2);
  }
  std::string s(real);
  free(real);
  return s;
}

// The expectations of one run, checked against what trinx did. Empty when
// everything holds.
std::vector<std::string> judge(const Directives& d, const std::string& expected_stderr, const Outcome& o,
                               double timeout) {
  std::vector<std::string> problems;
  if (o.timed_out) {
    problems.push_back("trinx did not finish within " + std::to_string(static_cast<int>(timeout)) +
                       " s and was killed");
  } else if (!o.exited) {
    const char* sig = strsignal(o.status);
    problems.push_back("trinx died from signal " + std::to_string(o.status) + " (" + (sig ? sig : "?") + ")");
  } else if (o.status != d.exit_status) {
    problems.push_back("exit status " + std::to_string(o.status) + ", expected " + std::to_string(d.exit_status));
  }
  if (d.max_rss_kb > 0 && !getenv("OSK_NO_RSS_LIMIT") && o.max_rss_kb >= d.max_rss_kb) {
    problems.push_back("peak resident memory " + std::to_string(o.max_rss_kb) + " KB, limit " +
                       std::to_string(d.max_rss_kb) + " KB");
  }
  if (comparable(o.out) != comparable(d.expected_stdout)) {
    problems.push_back(d.has_expect ? "standard output differs" : "unexpected standard output");
  }
  for (const std::string& text : d.stderr_contains) {
    if (o.err.find(text) == std::string::npos) problems.push_back("standard error lacks \"" + text + "\"");
  }
  for (const std::string& text : d.stderr_once) {
    size_t n = 0;
    for (size_t pos = o.err.find(text); pos != std::string::npos; pos = o.err.find(text, pos + text.size())) n++;
    if (n != 1) {
      problems.push_back("standard error holds \"" + text + "\" " + std::to_string(n) + " times, expected once");
    }
  }
  if (d.stderr_file && o.err != expected_stderr) problems.push_back("standard error differs from " + *d.stderr_file);
  if (o.err.find("a memory leak somewhere") != std::string::npos) {
    problems.push_back("the runtime reported a memory leak at shut-down");
  }
  static constexpr struct {
    const char* marker;
    const char* what;
  } kSanitizers[] = {
      {"ERROR: AddressSanitizer", "AddressSanitizer reported an error"},
      {": runtime error: ", "UndefinedBehaviorSanitizer reported a runtime error"},
      {"ERROR: LeakSanitizer", "LeakSanitizer reported a leak"},
  };
  for (const auto& s : kSanitizers) {
    if (o.err.find(s.marker) != std::string::npos) problems.push_back(s.what);
  }
  return problems;
}

void report(const char* verdict, const std::string& what, const std::string& dir, const std::vector<std::string>& words,
            const Directives& d, const std::string& expected_stderr, const Outcome& o,
            const std::vector<std::string>& problems) {
  printf("%s %s\n", verdict, what.c_str());
  printf("command (in %s): trinx", dir.c_str());
  for (const std::string& w : words) printf(" %s", w.c_str());
  if (d.stdin_file) printf(" < %s", d.stdin_file->c_str());
  printf("\n");
  for (const std::string& p : problems) printf("  * %s\n", p.c_str());
  if (comparable(o.out) != comparable(d.expected_stdout)) {
    printf("standard output, expected (-) against actual (+), addresses and unique names replaced:\n");
    print_diff(comparable(d.expected_stdout), comparable(o.out));
  } else {
    print_block("standard output", o.out);
  }
  if (d.stderr_file && o.err != expected_stderr) {
    printf("standard error, %s (-) against actual (+):\n", d.stderr_file->c_str());
    print_diff(expected_stderr, o.err);
  } else {
    print_block("standard error", o.err);
  }
  if (o.exited) {
    printf("exit status: %d (expected %d)\n", o.status, d.exit_status);
  } else if (!o.timed_out) {
    printf("killed by signal %d\n", o.status);
  }
  fflush(stdout);
}

double script_timeout() {
  double timeout = 50;
  if (const char* t = getenv("OSK_SCRIPT_TIMEOUT")) {
    double v = atof(t);
    if (v > 0) timeout = v;
  }
  return timeout;
}

// Guide examples -------------------------------------------------------------
//
//   osk_script_runner <path-to-trinx> <guide.md> <n>
//
// runs the n-th example (from 1) of a page of the guide. An example is a
// fenced block whose info string begins with "osk" and has no file=
// attribute: a complete script. The blocks that follow it, separated from it
// by nothing but blank lines, say what it does:
//
//   ```output    standard output, exactly (absent: the script prints nothing)
//   ```error     each non-empty line appears in standard error
//
// Attributes after "osk", as key=value or key="value with blanks":
//
//   exit=<n>         the exit status (default 0)
//   run="<words>"    trinx's arguments, {script} standing for the example's
//                    file name (default {script})
//   requires=<a,b>   skip (exit code 77) unless each feature is there: a
//                    module name is probed with import, "vectors" by making
//                    a vector
//   script=<name>    the example's file name (default example.osk)
//   xfail            a known implementation fault: the test passes while the
//                    example fails and fails as soon as it passes, so that
//                    the mark is removed with the fix
//
// A block of any language with file=<name> is written as that file beside
// the next example (a module it imports, a file it includes or reads).
// Each example runs in a fresh temporary directory, removed afterwards.

constexpr int kSkipped = 77;

struct Fence {
  std::string lang;
  std::string info;  // the info string after the language word
  std::string body;
  int line = 0;
  bool adjacent = false;  // only blank lines since the previous block ended
};

struct Example {
  std::string source;
  std::string name = "example.osk";
  std::vector<std::pair<std::string, std::string>> files;
  Directives d;
  std::vector<std::string> features;
  bool xfail = false;
  int line = 0;
};

std::vector<Fence> read_fences(const std::string& page, const std::string& text) {
  std::vector<Fence> fences;
  Fence* open = nullptr;
  bool blank_run = true;
  int number = 0;
  for (std::string& line : split_lines(text)) {
    number++;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (open) {
      if (line.compare(0, 3, "```") == 0 && trim(std::string_view(line).substr(3)).empty()) {
        open = nullptr;
        blank_run = true;
      } else {
        open->body += line;
        open->body += '\n';
      }
      continue;
    }
    if (line.compare(0, 3, "```") == 0) {
      std::string info = trim(std::string_view(line).substr(3));
      size_t cut = info.find_first_of(" \t");
      Fence f;
      f.lang = info.substr(0, cut);
      f.info = cut == std::string::npos ? "" : trim(std::string_view(info).substr(cut));
      f.line = number;
      f.adjacent = blank_run && !fences.empty();
      fences.push_back(f);
      open = &fences.back();
      continue;
    }
    if (!trim(line).empty()) blank_run = false;
  }
  if (open) malformed(page, open->line, "unterminated fenced block");
  return fences;
}

std::vector<std::pair<std::string, std::string>> attributes(const std::string& page, const Fence& f) {
  std::vector<std::pair<std::string, std::string>> attrs;
  const std::string& s = f.info;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ' || s[i] == '\t') {
      i++;
      continue;
    }
    size_t start = i;
    while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || s[i] == '_')) i++;
    std::string key = s.substr(start, i - start);
    if (key.empty()) malformed(page, f.line, "bad attribute in \"" + s + "\"");
    std::string value;
    if (i < s.size() && s[i] == '=') {
      i++;
      if (i < s.size() && s[i] == '"') {
        size_t close = s.find('"', i + 1);
        if (close == std::string::npos) malformed(page, f.line, "unterminated quote in \"" + s + "\"");
        value = s.substr(i + 1, close - i - 1);
        i = close + 1;
      } else {
        size_t end = s.find_first_of(" \t", i);
        if (end == std::string::npos) end = s.size();
        value = s.substr(i, end - i);
        i = end;
      }
    }
    attrs.emplace_back(key, value);
  }
  return attrs;
}

const std::string* attribute(const std::vector<std::pair<std::string, std::string>>& attrs, const char* key) {
  for (const auto& [k, v] : attrs) {
    if (k == key) return &v;
  }
  return nullptr;
}

Example find_example(const std::string& page, const std::string& text, int wanted) {
  std::vector<Fence> fences = read_fences(page, text);
  std::vector<std::pair<std::string, std::string>> files;
  int count = 0;
  for (size_t i = 0; i < fences.size(); i++) {
    const Fence& f = fences[i];
    auto attrs = attributes(page, f);
    if (const std::string* name = attribute(attrs, "file")) {
      if (name->empty() || name->find('/') != std::string::npos || (*name)[0] == '.') {
        malformed(page, f.line, "file= needs a plain file name");
      }
      files.emplace_back(*name, f.body);
      continue;
    }
    if (f.lang != "osk") continue;
    if (++count < wanted) {
      files.clear();
      continue;
    }
    Example ex;
    ex.source = f.body;
    ex.files = files;
    ex.line = f.line;
    for (const auto& [k, v] : attrs) {
      if (k == "exit") {
        char* end = nullptr;
        long n = strtol(v.c_str(), &end, 10);
        if (v.empty() || *end || n < 0 || n > 255) malformed(page, f.line, "exit= needs a number from 0 to 255");
        ex.d.exit_status = static_cast<int>(n);
        ex.d.has_exit = true;
      } else if (k == "run") {
        ex.d.run = v;
      } else if (k == "requires") {
        size_t start = 0;
        while (start <= v.size()) {
          size_t comma = v.find(',', start);
          if (comma == std::string::npos) comma = v.size();
          std::string feature = trim(std::string_view(v).substr(start, comma - start));
          if (feature.empty()) malformed(page, f.line, "requires= needs names separated by commas");
          ex.features.push_back(feature);
          start = comma + 1;
        }
      } else if (k == "script") {
        if (v.empty() || v.find('/') != std::string::npos || v[0] == '.') {
          malformed(page, f.line, "script= needs a plain file name");
        }
        ex.name = v;
      } else if (k == "xfail") {
        ex.xfail = true;
      } else {
        malformed(page, f.line, "unknown attribute " + k);
      }
    }
    for (size_t j = i + 1; j < fences.size() && fences[j].adjacent; j++) {
      const Fence& g = fences[j];
      if (g.lang == "output") {
        if (ex.d.has_expect) malformed(page, g.line, "a second output block");
        ex.d.expected_stdout = g.body;
        ex.d.has_expect = true;
      } else if (g.lang == "error") {
        for (const std::string& l : split_lines(g.body)) {
          std::string t = trim(l);
          if (!t.empty()) ex.d.stderr_contains.push_back(t);
        }
      } else {
        break;
      }
    }
    return ex;
  }
  malformed(page, 0, "has " + std::to_string(count) + " examples, not " + std::to_string(wanted));
}

void write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
    fprintf(stderr, "cannot write %s: %s\n", path.c_str(), strerror(errno));
    exit(2);
  }
}

// A fresh directory, removed with what it holds when this goes.
struct TempDir {
  std::string path;
  explicit TempDir(const char* prefix) {
    const char* tmp = getenv("TMPDIR");
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    if (!mkdtemp(path.data())) {
      fprintf(stderr, "cannot create a directory %s: %s\n", path.c_str(), strerror(errno));
      exit(2);
    }
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Whether trinx has the feature: a module that imports, or the vectors.
bool feature_present(const std::string& trinx, const std::string& dir, const std::string& feature) {
  std::string probe = feature == "vectors" ? "local v = vector_u8 [1];\n" : "import \"" + feature + "\";\n";
  probe += "export function main(name)<args> { return 0; }\n";
  write_file(dir + "/_probe.osk", probe);
  Outcome o = run_trinx(trinx, dir, {"_probe.osk"}, "/dev/null", {}, script_timeout());
  unlink((dir + "/_probe.osk").c_str());
  return o.exited && o.status == 0;
}

int run_example(const std::string& trinx, const std::string& page, int n) {
  std::string text;
  if (!read_file(page, &text)) malformed(page, 0, std::string("cannot read: ") + strerror(errno));
  Example ex = find_example(page, text, n);
  std::string what = page + " example " + std::to_string(n) + " (line " + std::to_string(ex.line) + ")";

  TempDir temp("osk_doc_example");
  const std::string& dir = temp.path;

  for (const std::string& feature : ex.features) {
    if (!feature_present(trinx, dir, feature)) {
      printf("skipped %s: needs %s\n", what.c_str(), feature.c_str());
      return kSkipped;
    }
  }
  for (const auto& [name, body] : ex.files) write_file(dir + "/" + name, body);
  write_file(dir + "/" + ex.name, ex.source);

  std::vector<std::string> words = split_words(ex.d.run.value_or("{script}"));
  for (std::string& w : words) w = replace_all(w, "{script}", ex.name);
  double timeout = script_timeout();
  Outcome o = run_trinx(trinx, dir, words, "/dev/null", {}, timeout);
  std::vector<std::string> problems = judge(ex.d, "", o, timeout);
  if (ex.xfail) {
    if (problems.empty()) {
      printf("FAIL %s is marked xfail but now works as shown: remove the mark\n", what.c_str());
      return 1;
    }
    report("known failure (xfail):", what, dir, words, ex.d, "", o, problems);
    return 0;
  }
  if (problems.empty()) return 0;
  report("FAIL", what, dir, words, ex.d, "", o, problems);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4) {
    signal(SIGTERM, kill_child_and_exit);
    signal(SIGINT, kill_child_and_exit);
    signal(SIGHUP, kill_child_and_exit);
    std::string trinx = absolute(argv[1], "trinx binary");
    char* end = nullptr;
    long n = strtol(argv[3], &end, 10);
    if (*end || n < 1) {
      fprintf(stderr, "bad example number %s\n", argv[3]);
      return 2;
    }
    return run_example(trinx, absolute(argv[2], "guide page"), static_cast<int>(n));
  }
  if (argc != 3) {
    fprintf(stderr, "usage: %s <path-to-trinx> <script.osk>\n       %s <path-to-trinx> <guide.md> <n>\n",
            argc > 0 ? argv[0] : "osk_script_runner", argc > 0 ? argv[0] : "osk_script_runner");
    return 2;
  }
  std::string trinx = absolute(argv[1], "trinx binary");
  std::string script = absolute(argv[2], "script");
  size_t slash = script.rfind('/');
  std::string dir = slash == 0 ? "/" : script.substr(0, slash);
  std::string name = script.substr(slash + 1);

  std::string source;
  if (!read_file(script, &source)) malformed(script, 0, std::string("cannot read: ") + strerror(errno));
  Directives d = parse(script, source);

  for (const std::string& feature : split_words(replace_all(d.features, ",", " "))) {
    TempDir probe("osk_probe");
    if (!feature_present(trinx, probe.path, feature)) {
      printf("skipped %s: needs %s\n", script.c_str(), feature.c_str());
      return kSkipped;
    }
  }

  std::string port = std::to_string(free_port());
  auto expand = [&](const std::string& text) {
    std::vector<std::string> words = split_words(text);
    for (std::string& w : words)
      w = replace_all(replace_all(replace_all(w, "{script}", name), "{dir}", dir), "{port}", port);
    return words;
  };
  std::vector<std::string> words = expand(d.run.value_or("{script}"));

  if (d.stdout_file) {
    std::string path = d.stdout_file->front() == '/' ? *d.stdout_file : dir + "/" + *d.stdout_file;
    if (!read_file(path, &d.expected_stdout)) malformed(script, 0, "cannot read " + path + ": " + strerror(errno));
    d.has_expect = true;
  }
  std::string expected_stderr;
  if (d.stderr_file) {
    std::string path = d.stderr_file->front() == '/' ? *d.stderr_file : dir + "/" + *d.stderr_file;
    if (!read_file(path, &expected_stderr)) malformed(script, 0, "cannot read " + path + ": " + strerror(errno));
  }
  std::string stdin_path = "/dev/null";
  if (d.stdin_file) stdin_path = d.stdin_file->front() == '/' ? *d.stdin_file : dir + "/" + *d.stdin_file;

  double timeout = script_timeout();
  signal(SIGTERM, kill_child_and_exit);
  signal(SIGINT, kill_child_and_exit);
  signal(SIGHUP, kill_child_and_exit);
  std::vector<std::string> env = d.env;
  long address_space_mb = 0;
  if (d.memory_limit_mb > 0 && getenv("OSK_SANITIZED")) {
    const char* asan = getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : std::string()) +
                  "allocator_may_return_null=1:max_allocation_size_mb=" + std::to_string(d.memory_limit_mb));
  } else if (d.memory_limit_mb > 0) {
    address_space_mb = d.memory_limit_mb;
  }
  double deadline = now_seconds() + timeout;
  Started main_run = start_trinx(trinx, dir, words, stdin_path, env, address_space_mb);
  std::vector<std::vector<std::string>> peer_words;
  std::vector<Started> peers;
  for (const std::string& p : d.peers) {
    peer_words.push_back(expand(p));
    peers.push_back(start_trinx(trinx, dir, peer_words.back(), "/dev/null", env));
  }
  Outcome o = finish_trinx(trinx, dir, main_run, deadline);
  std::vector<Outcome> peer_outcomes;
  for (const Started& p : peers) peer_outcomes.push_back(finish_trinx(trinx, dir, p, deadline));

  std::vector<std::string> problems = judge(d, expected_stderr, o, timeout);
  // A peer may print what it likes; the rest is judged as for the script.
  std::vector<Directives> peer_directives(peers.size());
  bool peers_ok = true;
  for (size_t i = 0; i < peers.size(); i++) {
    peer_directives[i].expected_stdout = peer_outcomes[i].out;
    if (!judge(peer_directives[i], "", peer_outcomes[i], timeout).empty()) peers_ok = false;
  }
  if (problems.empty() && peers_ok) return 0;
  report("FAIL", script, dir, words, d, expected_stderr, o, problems);
  for (size_t i = 0; i < peers.size(); i++) {
    std::vector<std::string> peer_problems = judge(peer_directives[i], "", peer_outcomes[i], timeout);
    report(peer_problems.empty() ? "peer passed:" : "peer FAILED:", d.peers[i], dir, peer_words[i], peer_directives[i],
           "", peer_outcomes[i], peer_problems);
  }
  return 1;
}
