#pragma once
// The single IPC dispatcher: recognises a command by name, reads its arguments, runs its body on
// the main thread or as a task, and answers exactly once.
#include "host/json.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/app.hpp"
#include "host/result.hpp"
#include "host/runtime.hpp"

namespace cav::commands {

using json = cav::Json;

// One-shot answer channel. Copies share one answer; when the last copy goes away unanswered, the
// call is rejected, so the page never waits for ever.
class Reply {
 public:
  using Send = std::function<void(Result<json>)>;
  Reply(std::string command, Send send);
  void resolve(json value) const;
  void reject(std::string message) const;
  void answer(Result<json> result) const;
  bool answered() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
};

// The JSON arguments of one call, with the readers of every argument kind. A failed read gives
// the host's argument error, which names the key and the command.
class Args {
 public:
  Args(std::string command, json args);
  const std::string& command() const { return command_; }
  const json& raw() const { return args_; }

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> opt_text(std::string_view key) const;
  Result<bool> flag(std::string_view key) const;
  Result<std::vector<std::string>> texts(std::string_view key) const;
  // The value under a required key, for record lists that the body decodes itself.
  Result<json> value(std::string_view key) const;

  // The argument error for `key` with the reader's message (for record decoders).
  Err invalid(std::string_view key, std::string_view message) const;

  // A host parameter naming a managed state (`st`, `monitor`, `pending`, ...).
  template <class T>
  Result<std::shared_ptr<T>> state(App& app, std::string_view param) const {
    if (auto s = app.get<T>()) return s;
    return not_managed(param);
  }

 private:
  Err not_managed(std::string_view param) const;
  Err missing(std::string_view key) const;
  std::string command_;
  json args_;
};

using MainBody = std::function<Result<json>(App&, const Args&)>;
using TaskBody = std::function<Task<Result<json>>(App&, Args)>;

struct Command {
  bool on_main = true;
  MainBody main;
  TaskBody task;
};

class Table {
 public:
  void main(std::string name, MainBody body);
  void task(std::string name, TaskBody body);
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::unordered_map<std::string, Command> commands_;
};

// The table of every application command, built once.
const Table& table();

// Takes one call. Returns false (and drops the reply untouched) when the name is none of ours;
// the host then rejects with "Command {name} not found".
bool dispatch(App& app, const Table& table, const std::string& command, json args, Reply reply);

// The host's text for an unknown command.
std::string not_found(std::string_view command);

// Converts a body's result into the JSON answer.
inline Result<json> to_json(Status s) {
  if (!s.ok()) return s.take_err();
  return json(nullptr);
}
template <class T>
Result<json> to_json(Result<T> r) {
  if (!r.ok()) return r.take_err();
  return json(std::move(r).value());
}

// Registration of each module's commands (one file each under src/commands/).
void register_window(Table& t);
void register_syncthing(Table& t);
void register_monitor(Table& t);
void register_tray(Table& t);
void register_connect(Table& t);
void register_tokens(Table& t);
void register_browse(Table& t);
void register_archive(Table& t);
void register_autoupdate(Table& t);

}  // namespace cav::commands
