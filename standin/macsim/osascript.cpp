/*
 * Runs AppleScript text limited to "do shell script" statements. lex turns the source from -e
 * arguments or standard input into tokens, Parser turns those into ShellCommand entries, and
 * osascriptMain runs each one through /bin/sh in order, stopping at the first failure. Positions
 * pass from the tokens into SyntaxError and ShellCommand, so errors can cite character ranges.
 * Only the last command's output is printed. Statements with administrator privileges first
 * consult the dialog answer kept in osascript.json, which also records each prompt.
 */
#include "macsim/osascript.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <iostream>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>

#include "macsim/json_state.h"
#include "macsim/state_store.h"
#include "macsim/tool.h"

extern char** environ;

namespace movaro::macsim {
namespace {

constexpr const char* kStateFile = "osascript.json";

// start and end are byte offsets into the source; they are converted to characters only when
// reported.
struct Token {
  enum Kind { Word, String, Newline, End } kind;
  std::string text;
  size_t start = 0;
  size_t end = 0;
};

struct SyntaxError {
  size_t start, end;
  std::string message;
};

// Character offsets as AppleScript reports them (UTF-8 continuation bytes do not count).
size_t charOffset(const std::string& s, size_t byte) {
  // Counts the bytes before byte that are not UTF-8 continuation bytes: in "é!" the "!" is at byte
  // 2 but character 1.
  size_t n = 0;
  for (size_t i = 0; i < byte && i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
  return n;
}

std::vector<Token> lex(const std::string& s) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    // Blanks are skipped, and a "--" comment runs to the line end without producing a token.
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '\n' || c == '\r') {
      // Each CR and each LF is its own Newline token, so CRLF gives two, which script() skips as a
      // blank line.
      tokens.push_back({Token::Newline, {}, i, i + 1});
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n' && s[i] != '\r') ++i;
    } else if (std::isalpha(static_cast<unsigned char>(c))) {
      const auto start = i;
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
      tokens.push_back({Token::Word, s.substr(start, i - start), start, i});
    } else if (c == '"') {
      // The token text holds the decoded string. Only a backslash followed by a quote, a
      // backslash, n, r or t is decoded, and any other escape is an error. A trailing backslash,
      // like a missing quote, gives the end-of-script error covering the rest of the source.
      const auto start = i++;
      std::string text;
      bool closed = false;
      while (i < s.size()) {
        const char d = s[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\') {
          if (i + 1 >= s.size()) break;
          const char e = s[i + 1];
          switch (e) {
            case '"': text += '"'; break;
            case '\\': text += '\\'; break;
            case 'n': text += '\n'; break;
            case 'r': text += '\r'; break;
            case 't': text += '\t'; break;
            default:
              throw SyntaxError{i, i + 2, "Expected “\"” but found unknown token."};
          }
          i += 2;
          continue;
        }
        text += d;
        ++i;
      }
      if (!closed) throw SyntaxError{start, s.size(), "Expected “\"” but found end of script."};
      tokens.push_back({Token::String, text, start, i});
    } else {
      throw SyntaxError{i, i + 1, "A unknown token can’t go here."};
    }
  }
  // The End token at s.size() lets the parser peek without a bounds check, since no method
  // advances past it.
  tokens.push_back({Token::End, {}, s.size(), s.size()});
  return tokens;
}

struct ShellCommand {
  std::string command;
  std::optional<std::string> prompt;
  bool administrator = false;
  bool alteringLineEndings = true;
  size_t start = 0, end = 0;
};

std::string describe(const Token& t) {
  switch (t.kind) {
    case Token::Word: return "identifier";
    case Token::String: return "“\"”";
    case Token::Newline: return "end of line";
    case Token::End: return "end of script";
  }
  return "unknown token";
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  // Statements are separated by line ends, and blank lines are skipped; anything left on a line
  // after a statement is an error reported at that token.
  std::vector<ShellCommand> script() {
    std::vector<ShellCommand> out;
    for (;;) {
      while (peek().kind == Token::Newline) ++i_;
      if (peek().kind == Token::End) return out;
      out.push_back(statement());
      if (peek().kind != Token::Newline && peek().kind != Token::End)
        fail("Expected end of line but found " + describe(peek()) + ".");
    }
  }

 private:
  const Token& peek() const { return t_[i_]; }
  [[noreturn]] void fail(const std::string& message) const {
    throw SyntaxError{peek().start, peek().end, message};
  }
  void word(const char* w) {
    if (peek().kind != Token::Word || peek().text != w)
      fail(std::string("Expected “") + w + "” but found " + describe(peek()) + ".");
    ++i_;
  }
  std::string string() {
    if (peek().kind != Token::String) fail("Expected “\"” but found " + describe(peek()) + ".");
    return t_[i_++].text;
  }

  // Grammar: do shell script "text", followed by any of with prompt "text", with administrator
  // privileges and without altering line endings, in any order and repeatable; a later prompt
  // replaces an earlier one.
  ShellCommand statement() {
    ShellCommand c;
    c.start = peek().start;
    if (peek().kind != Token::Word || peek().text != "do")
      fail("Expected end of line, etc. but found " + describe(peek()) + ".");
    ++i_;
    word("shell");
    word("script");
    c.command = string();
    while (peek().kind == Token::Word) {
      if (peek().text == "with") {
        ++i_;
        if (peek().kind == Token::Word && peek().text == "prompt") {
          ++i_;
          c.prompt = string();
        } else {
          word("administrator");
          word("privileges");
          c.administrator = true;
        }
      } else if (peek().text == "without") {
        ++i_;
        word("altering");
        word("line");
        word("endings");
        c.alteringLineEndings = false;
      } else {
        fail("Expected end of line but found identifier.");
      }
    }
    // end is the end of the last consumed token, either the closing quote or the last keyword.
    c.end = t_[i_ - 1].end;
    return c;
  }

  std::vector<Token> t_;
  size_t i_ = 0;
};

struct ShellResult {
  int status = -1;
  std::string out, err;
};

// Runs command under /bin/sh -c with standard input from /dev/null and collects both outputs.
// status stays -1 when a pipe or the spawn fails, and a child ended by a signal gives 128 plus the
// signal number.
ShellResult runShell(const std::string& command) {
  ShellResult r;
  int out[2], err[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 copies on 1 and 2 do not
  // carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  // The write ends are already closed in the parent, so reads return 0 once every process holding
  // them has closed them.
  if (rc == 0) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    // Both pipes are polled together, so a child filling stderr is not stalled while stdout is
    // read. A stream is dropped at end of file or on a read error other than EINTR.
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int k = 0; k < 2; ++k) {
        if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        const auto n = ::read(fds[k].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[k]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          fds[k].fd = -1;
          --open;
        }
      }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ::close(out[0]);
  ::close(err[0]);
  return r;
}

std::string chompOne(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The dialog's answer: "approve" unless osascript.json says "cancel". Every prompt is recorded.
bool dialogApproves(const StateStore& store, const std::optional<std::string>& prompt) {
  // Defaults to approve when the key is absent. The prompt is appended even when the answer is
  // cancel, as null when none was given.
  bool approve = true;
  updateJsonState(store, kStateFile, [&](nlohmann::ordered_json& state) {
    approve = state.value("admin_dialog", std::string("approve")) != "cancel";
    auto& prompts = state["prompts"];
    if (!prompts.is_array()) prompts = nlohmann::ordered_json::array();
    prompts.push_back(prompt ? nlohmann::ordered_json(*prompt) : nlohmann::ordered_json(nullptr));
    return true;
  });
  return approve;
}

}  // namespace

int osascriptMain(const Invocation& inv) {
  std::string source;
  if (inv.args.empty()) {
    source.assign(std::istreambuf_iterator<char>(std::cin), {});
  } else {
    for (size_t i = 0; i < inv.args.size(); ++i) {
      // Only -e pairs are accepted; they are joined with line breaks, so each one is a line of a
      // single script.
      if (inv.args[i] != "-e" || i + 1 >= inv.args.size()) {
        inv.err << "usage: osascript [-l language] [-e script] [-i] [-s {ehso}] [programfile] [argument ...]\n";
        return 1;
      }
      if (!source.empty()) source += '\n';
      source += inv.args[++i];
    }
  }
  std::vector<ShellCommand> statements;
  try {
    statements = Parser(lex(source)).script();
  } catch (const SyntaxError& e) {
    inv.err << charOffset(source, e.start) << ':' << charOffset(source, e.end) << ": syntax error: " << e.message
            << " (-2741)\n";
    return 1;
  }
  std::string result;
  for (const auto& c : statements) {
    const auto where = std::to_string(charOffset(source, c.start)) + ':' + std::to_string(charOffset(source, c.end));
    // The dialog comes first, so a cancelled dialog fails with -128, and an approved prompt is
    // recorded even when the root check then fails.
    if (c.administrator && !dialogApproves(inv.store, c.prompt)) {
      inv.err << where << ": execution error: User canceled. (-128)\n";
      return 1;
    }
    // Approving the dialog makes the command root on macOS; nothing here can become root.
    if (c.administrator && ::geteuid() != 0) {
      inv.err << where << ": execution error: macsim cannot run a command with administrator privileges "
                          "for a caller that is not root (-60005)\n";
      return 1;
    }
    const auto r = runShell(c.command);
    if (r.status != 0) {
      // A failure reports stderr less one trailing newline, or a fixed sentence when stderr is
      // empty, followed by the exit status.
      const auto message = r.err.empty() ? std::string("The command exited with a non-zero status.") : chompOne(r.err);
      inv.err << where << ": execution error: " << message << " (" << r.status << ")\n";
      return 1;
    }
    result = chompOne(r.out);
    // Each statement replaces result; "a\nb\n" becomes "a\rb" unless the statement says without
    // altering line endings.
    if (c.alteringLineEndings)
      for (auto& ch : result)
        if (ch == '\n') ch = '\r';
  }
  // A script with no statements prints nothing, not even an empty line.
  if (!statements.empty()) inv.out << result << '\n';
  return 0;
}

}  // namespace movaro::macsim
