// The UI command channel: one JSON request per datagram on the command
// socket, one answer {"status","message"} back to the sender, "message" in
// standard Base64 (null for no text). Every request carries the command
// token of the conf folder as "token"; only datagrams from 127.0.0.0/8 are
// read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/base/error.h"
#include "common/base/json.h"
#include "talue/service/request.h"
#include "talue/service/root.h"

namespace talue {

// The busy flag: set by StartPingTest, cleared by the UE event receiver.
extern std::atomic<bool> isBusy;

// The command token: conf/cmd.token under the data folder, 64 hexadecimal
// characters and a line feed. A kept file is used only when it is a regular
// file (not a link) owned by root and writable by no one else; otherwise a
// new one is made and the reason logged. At every start the file gets owner
// root, group CORVANTA_UI_GROUP (default "corvanta") and mode 0640, or 0600
// when that group does not exist; its mode and group are logged.
base::Result<std::string> LoadOrCreateToken(const std::string& confDir);
// The conf folder of the token: while no token is in force (none could be
// written at start), each request tries to make it there again.
void SetCommandTokenDir(const std::string& confDir);
// The token in force (set by the daemon core before the loop starts).
void SetCommandToken(const std::string& token);

// An answer record as sent.
std::string EncodeResponse(bool ok, const std::optional<std::string>& message);

// Handles one request text; the serialised answer. With `request`, the
// parsed request is handed over there instead of being let go, so that the
// command loop frees it after the answer is sent.
std::string handleMessage(std::string_view text, base::Json* request = nullptr);

// ---- the command table ----

// How a command runs.
enum class Runs {
  Loop,       // in the command loop: the handler's answer is the reply
  Task,       // in a task of its own: the row's answer is the reply at once,
              // and the handler's failure goes to the log
  ShortTask,  // as Task, on the shared workers (work that ends soon)
};

using CommandHandler = Answer (*)(const base::Json& req);

// One action of the UI. A task row's `answer` is its reply, and `note`, when
// it has a text, is logged at its level before the task starts.
struct Command {
  struct Note {
    uint32_t level = 0;
    std::string_view text;
  };
  std::string_view action;
  Runs runs;
  CommandHandler handler;
  std::string_view answer = {};
  Note note = {};
};

// Every action the command channel knows, in one table (commands.cpp).
std::span<const Command> Commands();
// The row of an action (names are matched exactly), or null.
const Command* FindCommand(std::string_view action);

// A function of the part that owns the work, as a command handler: called
// with the request, or without when it takes none; its error is the
// command's, and its text (when it gives one) the answer.
template <auto F>
Answer Call(const base::Json& req);

// A part of the root in force, as a command handler: as Call, for a part
// that stands for work on the machine (tests and the fuzz target put
// stand-ins there). A root without it fails the command.
template <auto Root::*P>
Answer Part(const base::Json& req);

namespace detail {

// The answer of a handler's result (see Call).
template <typename Run>
Answer AnswerOf(Run run) {
  using R = decltype(run());
  if constexpr (std::is_void_v<R>) {
    run();
    return std::optional<std::string>();
  } else if constexpr (std::is_same_v<R, std::string>) {
    return Text(run());
  } else if constexpr (std::is_same_v<R, base::Status>) {
    if (auto st = run(); !st) return base::Fail(st.error());
    return std::optional<std::string>();
  } else {
    auto r = run();
    if (!r) return base::Fail(r.error());
    return Text(std::string(*r));
  }
}

}  // namespace detail

template <auto F>
Answer Call(const base::Json& req) {
  return detail::AnswerOf([&] {
    if constexpr (std::is_invocable_v<decltype(F), const base::Json&>)
      return F(req);
    else
      return F();
  });
}

template <auto Root::*P>
Answer Part(const base::Json& req) {
  const auto root = CurrentRoot();
  const auto& f = (*root).*P;
  if (!f) return base::Fail(base::Error::New("not available in this build"));
  return detail::AnswerOf([&] {
    if constexpr (std::is_invocable_v<decltype(f), const base::Json&>)
      return f(req);
    else
      return f();
  });
}

// Finds the request's row and runs it; nullopt = a null message.
base::Result<std::optional<std::string>> handleUICommands(const base::Json& req);

// The command loop on the bound socket (runs until the socket is closed).
// Requests that do not parse, like refused tokens, are counted and logged at
// most once a second.
void startReceving(int sock);
// Gives the command socket a receive buffer that holds a UI request through
// a flood of other datagrams (32 MiB).
void SizeCommandSocket(int sock);

// The connection status as the root's connStatus derives it;
// "SessionDisconnected" when the root has none.
std::string getConnStatus();

// The service's own domain suffix of user names (CORVANTA_DOMAIN_SUFFIX,
// default ".corvanta.cloud").
std::string DomainSuffix();

}  // namespace talue
