/*
 * Carries one page call from its command name to its single answer. dispatch looks the name up in
 * the Table, wraps the JSON in Args and either runs a main body in place or hands a task body to
 * the runtime; both routes finish in a Reply. Copies of a Reply share one Shared block, whose done
 * flag lets the first answer through and ignores later ones. The Args readers return an error for
 * a missing or mistyped key, so a body can pass it straight back as the rejection.
 */
#include "commands/dispatch.hpp"

#include <fmt/format.h>

#include <atomic>

namespace cav::commands {

struct Reply::Shared {
  std::string command;
  Send send;
  std::atomic<bool> done{false};
  // Runs when the last Reply copy goes. If done is still false, the page gets a rejection naming
  // the command, for example when a task is dropped before its callback runs.
  ~Shared() {
    if (!done.exchange(true) && send) send(err(fmt::format("command {} was not answered", command)));
  }
};

Reply::Reply(std::string command, Send send) : s_(std::make_shared<Shared>()) {
  s_->command = std::move(command);
  s_->send = std::move(send);
}

void Reply::answer(Result<json> result) const {
  // exchange sets the flag and reads its old value in one step, so of two threads answering
  // together just one goes on to send.
  if (s_->done.exchange(true)) return;
  s_->send(std::move(result));
}
void Reply::resolve(json value) const { answer(Result<json>(std::move(value))); }
void Reply::reject(std::string message) const { answer(err(std::move(message))); }
bool Reply::answered() const { return s_->done.load(); }

Args::Args(std::string command, json args) : command_(std::move(command)), args_(std::move(args)) {
  // The readers look keys up in an object. Null or an array becomes {}, so a required key then
  // fails as missing, not with a type error.
  if (!args_.is_object()) args_ = json::object();
}

Err Args::invalid(std::string_view key, std::string_view message) const {
  return err(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message));
}

Err Args::missing(std::string_view key) const {
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

Err Args::not_managed(std::string_view param) const {
  return err(fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      param, command_));
}

Result<json> Args::value(std::string_view key) const {
  auto it = args_.find(key);
  if (it == args_.end()) return missing(key);
  return *it;
}

Result<std::string> Args::text(std::string_view key) const {
  auto it = args_.find(key);
  if (it == args_.end()) return missing(key);
  if (!it->is_string())
    return invalid(key, fmt::format("invalid type: {}, expected a string", describe_value(*it)));
  return it->get<std::string>();
}

Result<std::optional<std::string>> Args::opt_text(std::string_view key) const {
  auto it = args_.find(key);
  // An absent key and an explicit null both read as empty, while text rejects null as a wrong
  // type.
  if (it == args_.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string())
    return invalid(key, fmt::format("invalid type: {}, expected a string", describe_value(*it)));
  return std::optional<std::string>{it->get<std::string>()};
}

Result<bool> Args::flag(std::string_view key) const {
  auto it = args_.find(key);
  if (it == args_.end()) return missing(key);
  if (!it->is_boolean())
    return invalid(key, fmt::format("invalid type: {}, expected a boolean", describe_value(*it)));
  return it->get<bool>();
}

Result<std::vector<std::string>> Args::texts(std::string_view key) const {
  auto it = args_.find(key);
  if (it == args_.end()) return missing(key);
  if (!it->is_array())
    return invalid(key, fmt::format("invalid type: {}, expected a sequence", describe_value(*it)));
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& v : *it) {
    if (!v.is_string())
      return invalid(key, fmt::format("invalid type: {}, expected a string", describe_value(v)));
    out.push_back(v.get<std::string>());
  }
  return out;
}

void Table::main(std::string name, MainBody body) {
  Command c;
  c.on_main = true;
  c.main = std::move(body);
  // A second registration under the same name replaces the first, whichever kind it was.
  commands_[std::move(name)] = std::move(c);
}

void Table::task(std::string name, TaskBody body) {
  Command c;
  c.on_main = false;
  c.task = std::move(body);
  commands_[std::move(name)] = std::move(c);
}

const Command* Table::find(std::string_view name) const {
  auto it = commands_.find(std::string(name));
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> Table::names() const {
  std::vector<std::string> out;
  for (auto& [k, _] : commands_) out.push_back(k);
  return out;
}

std::string not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

bool dispatch(App& app, const Table& table, const std::string& command, json args, Reply reply) {
  const Command* c = table.find(command);
  if (!c) return false;
  if (c->on_main) {
    try {
      reply.answer(c->main(app, Args(command, std::move(args))));
    } catch (const std::exception& e) {
      reply.reject(fmt::format("command {} failed: {}", command, e.what()));
    }
    return true;
  }
  Task<Result<json>> task = c->task(app, Args(command, std::move(args)));
  // The callback holds a copy of reply, which keeps the channel open after dispatch returns. It
  // gets either a result or, with r empty, the exception text.
  app.runtime().spawn_then(std::move(task),
                           [reply, command](std::optional<Result<json>> r, std::string exc) {
                             if (r) {
                               reply.answer(std::move(*r));
                             } else {
                               reply.reject(fmt::format("command {} failed: {}", command, exc));
                             }
                           });
  return true;
}

}  // namespace cav::commands
