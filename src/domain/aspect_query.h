// domain/aspect_query.h: the read side of the aspect databases: `aspect get data` (top-N, chosen,
// filtered or matched keys of the selection as one JSON document), `get keys`, `printf`,
// `get caption`, `get details`, `list components` and `export orbexflow`.
//
// `get data` works in three steps so that no lock is held longer than a copy takes: the items are
// sorted and the chosen keys and values copied under the database's write lock (the sort changes
// the database's view) and the aspect total under the total database's read lock; keys are then
// tested (filter, match) and captions rendered with no lock held; the document is written last.
//
// Locks: the selection database's lock (write for `get data`, read otherwise) and the total
// database's read lock, one at a time, each released before anything is rendered.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/command.h"
#include "common/message_sink.h"
#include "common/status.h"
#include "flow/component.h"
#include "store/ldb.h"

namespace qarvo::domain {

// ---- `get data`, the parts below the command ------------------------------------------------

struct DataRequest {
  enum class Sub { kTop, kKeys, kFilter, kMatch };
  Sub sub = Sub::kTop;
  std::uint32_t legenditems = 0;
  std::uint32_t dataitems = 0;
  std::uint32_t offset = 0;
  std::vector<std::vector<std::uint8_t>> keys;  // kKeys
  // kFilter and kMatch: whether a key counts (called with no lock held).
  std::function<bool(std::span<const std::uint8_t>)> accept;
  bool datarate = false, legendonly = false, graphonly = false;
  bool other = false, legendother = false, total = false, matchother = false, matchtotal = false;
  std::uint32_t direction = 1;  // sort selector: 1 either, 2 sent, 3 received
  std::uint32_t when = 0;       // axis selector (0 current, 1 previous, 2 last, 3 both)
};

struct DataItem {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> data;
  bool legend = false;
  bool series = false;
};
struct SpecialItem {
  const char* id;
  const char* caption;
  std::vector<std::uint8_t> data;
};
struct DataSelection {
  std::vector<DataItem> items;        // legend and data items in sorted order
  std::vector<SpecialItem> specials;  // those whose grand total is not 0, in table order
  bool series = false;                // data series were asked for
};

// Copies the chosen items of `db` and computes the special items. `total` is the aspect's total
// item (needed for other, legendother and total). `identity` and `visible_name` name the database
// in the empty-database message. 304 with "No data available in database (...)" or "No data
// found\n" when nothing is chosen; 400 for data series from a database of another item type.
Status select_data(MessageSink& out, store::Ldb* db, const DataRequest& req,
                   const std::vector<std::uint8_t>* total, const std::string& visible_name,
                   DataSelection& sel);

// What the document says besides the items.
struct DocumentInfo {
  std::vector<std::string> captions;  // one per item of the selection
  std::string header;
  bool local_direction = true;
  std::uint64_t unit = 0;
  std::uint32_t when = 0;
  bool datarate = false;
};
// Writes the JSON document of a selection.
void write_data_document(MessageSink& out, const DataSelection& sel, const DocumentInfo& info);

// ---- Command handlers (the `aspect` menu's table) -------------------------------------------

Status aspect_get_data(cli::Context& ctx, cli::Args args);
Status aspect_get_keys(cli::Context& ctx, cli::Args args);
Status aspect_printf(cli::Context& ctx, cli::Args args);
Status aspect_get_caption(cli::Context& ctx, cli::Args args);
Status aspect_get_details_composed(cli::Context& ctx, cli::Args args);
Status aspect_get_details_component(cli::Context& ctx, cli::Args args);
Status aspect_list_components(cli::Context& ctx, cli::Args args);
Status aspect_export(cli::Context& ctx, cli::Args args);

// One component's block of a details document, as a template for the placeholder expander: the
// component's key bytes, name, value type, its caption placeholders by display style (1 value,
// 2 name, 3 name and value, 4 value and name) and, with `full`, the numeric, name and domain
// lines its description form has. Every line but the first is indented by `indent` and a tab;
// `tail` follows the closing brace.
std::string details_block(const flow::Component& c, std::span<const std::uint8_t> bytes,
                          std::uint32_t domain_id, bool full, const std::string& indent,
                          const char* tail);

// The name of a file written into a site's reports directory: not empty, no "/" and not "." or
// ".." (export).
bool plain_file_name(std::string_view name) noexcept;

}  // namespace qarvo::domain
