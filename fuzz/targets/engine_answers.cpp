// The engine's answers that the folder listing and the problem list read: item lists, error texts,
// and the states they give the entries of a folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "browse/listing.hpp"
#include "browse/problems.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace browse = cav::browse;
  // With exceptions turned off, malformed input yields a discarded value and the run ends there;
  // only well-formed JSON goes further.
  auto answer = cav::Json::parse(data, data + size, nullptr, false);
  if (answer.is_discarded()) return 0;
  browse::Exceptions ex;
  // Files each named path under one of three sets: uploads first, then directories, then
  // everything else as queued.
  auto add = [&](const cav::Json& list, bool upload) {
    for (auto& [path, dir] : browse::names(list)) {
      if (upload) ex.to_upload.insert(path);
      else if (dir) ex.need_dirs.insert(path);
      else ex.queued.insert(path);
      (void)browse::hidden(path);
    }
  };
  // The whole answer is tried as a list first, whatever its JSON type, so names also meets bare
  // arrays and scalars.
  add(answer, false);
  if (answer.is_object()) {
    for (const char* key : {"progress", "queued", "rest"})
      if (answer.contains(key)) add(answer[key], false);
    if (answer.contains("files")) add(answer["files"], true);
    // The types are checked before get, which would throw on a mismatch and end the run. An error
    // text that is absent or not a string is classified as empty.
    if (answer.contains("errors") && answer["errors"].is_array())
      for (const auto& e : answer["errors"])
        if (e.is_object() && e.contains("path") && e["path"].is_string())
          ex.errors[e["path"].get<std::string>()] =
              std::string(browse::error_kind(e.contains("error") && e["error"].is_string() ? e["error"].get<std::string>() : ""));
  }
  const auto upload = browse::LocalState::of(browse::LocalState::Kind::uploading);
  for (const auto& p : ex.queued) {
    (void)ex.state_of(p, upload);
    (void)ex.state_under(p, upload);
  }
  (void)browse::problems_of(ex, "/nonexistent-root");
  return 0;
}
