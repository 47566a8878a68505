// "plugin:menu|...": menus and items that a page builds, held by resource id, shown as a context
// menu, a window's or the application's menu, or a tray's menu.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "app_core.h"
#include "commands.h"

namespace quarn::fw::detail {

namespace {

using NodePtr = std::shared_ptr<MenuNode>;

std::string too_deep_text() {
  return "a menu may be nested at most " + std::to_string(kMaxMenuDepth) + " levels deep";
}

// Counts the entries one walk has passed: an item shared by many submenus is walked once per place,
// so the count, not the number of resources, is what bounds the work.
struct WalkBudget {
  // One budget is shared by a whole walk, so it is passed by reference through the recursion. A
  // submenu with three items costs 4 entries, and the same submenu placed twice costs 8.
  std::size_t entries = 0;
  Status enter(std::size_t depth) {
    // Both bounds are inclusive: an entry at depth kMaxMenuDepth and the entry numbered
    // kMaxMenuEntries still pass, and the next one is refused.
    if (depth > kMaxMenuDepth) return fail(too_deep_text());
    if (++entries > kMaxMenuEntries) return fail("a menu may hold at most " + std::to_string(kMaxMenuEntries) + " items");
    return {};
  }
};

// Whether `tree` is `target` or holds it at any depth. Iterative, and each node is looked at once, so
// it ends whatever the tree looks like.
bool holds(const MenuNode& tree, const MenuNode* target) {
  std::vector<const MenuNode*> pending{&tree};
  std::unordered_set<const MenuNode*> seen;
  while (!pending.empty()) {
    const MenuNode* n = pending.back();
    pending.pop_back();
    if (n == target) return true;
    // A node reached by a second path is skipped with its children, which were queued the first
    // time. Without this, shared submenus would be expanded once per path.
    if (!seen.insert(n).second) continue;
    for (const auto& child : n->children) pending.push_back(child.node.get());
  }
  return false;
}

bool is_known_kind(std::string_view kind) {
  return kind == "Menu" || kind == "Submenu" || kind == "MenuItem" || kind == "Check" || kind == "Icon" ||
         kind == "Predefined";
}

// A page channel inside an options object.
Result<Channel> channel_of(AppCore& core, const Invoke& call, const Json& value) {
  // The object must have exactly this one key, so {"__channel__": 7} passes while a bare 7 or an
  // object with further keys is refused. The range test comes before the cast below, which would
  // turn 4294967296 into 0, the id of some other channel.
  auto id = value.is_object() && value.size() == 1 && value.contains("__channel__") ? whole_number(value.at("__channel__"))
                                                                                  : std::nullopt;
  if (!id || *id > std::numeric_limits<std::uint32_t>::max()) return fail("expected a page channel {\"__channel__\": id}");
  auto state = std::make_shared<ChannelState>();
  // A weak reference, since the channel ends up in a menu node that the core's own resource table
  // holds; a strong one would form a cycle and keep the core alive.
  state->core = core.weak_from_this();
  state->label = call.window_label();
  state->id = static_cast<std::uint32_t>(*id);
  state->page_load = call.page_load();
  return Channel(std::move(state));
}

// A missing key and an explicit null both mean "not given" and come back as an empty optional, so
// the caller chooses the default. A value of another type is an error instead of being converted.
Result<std::optional<std::string>> optional_text(const Json& options, const char* key) {
  if (!options.contains(key) || options.at(key).is_null()) return std::optional<std::string>();
  if (!options.at(key).is_string()) return fail(std::string("`") + key + "` must be a text");
  return std::optional<std::string>(options.at(key).get<std::string>());
}

Result<std::optional<bool>> optional_flag(const Json& options, const char* key) {
  if (!options.contains(key) || options.at(key).is_null()) return std::optional<bool>();
  if (!options.at(key).is_boolean()) return fail(std::string("`") + key + "` must be true or false");
  return std::optional<bool>(options.at(key).get<bool>());
}

// The kind of a nested item given by its options, as the page's classes shape them.
std::string kind_of_options(const Json& options) {
  // The order decides when several keys are present: options with both "items" and "checked" make
  // a Submenu. {"text": "Dark", "checked": true} gives "Check", and text alone falls through to
  // "MenuItem". "Menu" is not inferred; it has to be named as a kind.
  if (options.contains("items")) return "Submenu";
  if (options.contains("item")) return "Predefined";
  if (options.contains("checked")) return "Check";
  if (options.contains("icon")) return "Icon";
  return "MenuItem";
}

// Declared ahead because make_node and item_ref call each other: each entry of "items" may be a
// reference or further options with "items" of their own. The default for `depth` stands at the
// definition below, so make_node has to pass it.
Result<MenuNode::Child> item_ref(AppCore& core, const Invoke& call, const Json& value, std::size_t depth);

// `depth` is how deep the new node sits in the options it came in; nested options are refused past
// the walk's depth bound.
Result<MenuNode::Child> make_node(AppCore& core, const Invoke& call, const std::string& kind, const Json& options,
                                  Channel handler, std::size_t depth = 0) {
  // The bound is tested before anything is built or any nested list is read, which limits the
  // recursion itself. A top-level node is at depth 0, its items at 1, the same numbering that
  // check_menu_tree uses for entries.
  if (depth > kMaxMenuDepth) return fail(too_deep_text());
  if (!is_known_kind(kind)) return fail("unknown menu item kind `" + kind + "`");
  if (!options.is_null() && !options.is_object()) return fail("menu item options must be an object");
  const Json opts = options.is_null() ? Json::object() : options;
  auto node = std::make_shared<MenuNode>();
  node->kind = kind;
  node->handler = std::move(handler);
  // A handler inside the options replaces the one passed as a parameter. Nested items are made
  // with an empty Channel, so their options are the one source of a handler for them.
  if (opts.contains("handler") && !opts.at("handler").is_null()) {
    QUARN_TRY(node->handler, channel_of(core, call, opts.at("handler")));
  }
  QUARN_TRY(auto id, optional_text(opts, "id"));
  QUARN_TRY(auto text, optional_text(opts, "text"));
  QUARN_TRY(auto enabled, optional_flag(opts, "enabled"));
  QUARN_TRY(auto checked, optional_flag(opts, "checked"));
  QUARN_TRY(node->accelerator, optional_text(opts, "accelerator"));
  node->text = text.value_or("");
  node->enabled = enabled.value_or(true);
  node->checked = checked.value_or(false);
  if (kind == "Icon" && opts.contains("icon") && !opts.at("icon").is_null()) {
    QUARN_TRY(node->icon, image_of(core, call, opts.at("icon")));
  }
  if (kind == "Predefined") {
    // A missing "item" becomes null here, fails the separator test and is reported as unsupported,
    // so a Predefined node that gets past this block is a separator.
    const Json item = opts.value("item", Json());
    if (!(item.is_string() && item.get<std::string>() == "Separator")) {
      // Only the separator has a meaning of its own here; the others stand for system actions.
      return fail(unsupported_text("predefined menu item " + to_compact_json(item)));
    }
    node->separator = true;
  }
  if (node->is_menu() && opts.contains("items")) {
    if (!opts.at("items").is_array()) return fail("`items` must be a list");
    for (const auto& item : opts.at("items")) {
      // A nested item given as options becomes a resource of its own before its parent does, so
      // children have lower-level nodes ready when the parent is checked. Passing depth + 1 is
      // what lets the test at the top stop deep nesting.
      QUARN_TRY(auto child, item_ref(core, call, item, depth + 1));
      node->children.push_back(std::move(child));
    }
    // The depth parameter sees only nesting within these options. An item given as [rid, kind] may
    // bring a whole tree made earlier, so the finished node is walked again before it gets a
    // resource id.
    QUARN_TRY_STATUS(check_menu_tree(*node));
  }
  std::uint32_t rid;
  {
    std::lock_guard lock(core.resources.mu);
    // The counter serves just the nodes whose options gave no "id". This text id is separate from
    // the resource id assigned below: the page's handler and "get" use the text, while references
    // and menu choices use the number.
    if (!id) id = std::to_string(core.resources.next_menu_id++);
  }
  node->id = *id;
  // The table and the returned Child share one node through the shared pointer, so a later change
  // made through the resource id shows up in each menu that holds the item.
  rid = core.resources.add(call.window_label(), node);
  return MenuNode::Child{rid, node};
}

// An item given as [rid, kind] (one the page made before) or as the options of a new one.
Result<MenuNode::Child> item_ref(AppCore& core, const Invoke& call, const Json& value, std::size_t depth = 0) {
  if (value.is_array()) {
    auto number = value.size() == 2 && value[1].is_string() ? whole_number(value[0]) : std::nullopt;
    if (!number) return fail("a menu item is [rid, kind] or its options");
    std::uint64_t rid = *number;
    // Tested before the cast, as 4294967297 would otherwise become 1 and refer to an unrelated
    // resource.
    if (rid > std::numeric_limits<std::uint32_t>::max()) return fail("unknown resource id " + std::to_string(rid));
    QUARN_TRY(auto resource, core.resources.get(call.window_label(), static_cast<std::uint32_t>(rid)));
    auto* node = std::get_if<NodePtr>(&resource);
    // The kind must match the stored node exactly, so [5, "Check"] is refused when resource 5 is a
    // "MenuItem". A resource that is no menu node at all, such as an image, gets the same error.
    if (!node || (*node)->kind != value[1].get<std::string>()) {
      return fail("resource " + std::to_string(rid) + " is not a " + value[1].get<std::string>());
    }
    return MenuNode::Child{static_cast<std::uint32_t>(rid), *node};
  }
  if (value.is_object()) return make_node(core, call, kind_of_options(value), value, Channel(), depth);
  return fail("a menu item is [rid, kind] or its options");
}

// The "rid" argument as a menu node, checked against the "kind" argument when given.
Result<MenuNode::Child> node_arg(AppCore& core, const Invoke& call) {
  QUARN_TRY(auto rid, u32_arg(call, "rid"));
  QUARN_TRY(auto kind, optional_string_arg(call, "kind"));
  QUARN_TRY(auto resource, core.resources.get(call.window_label(), rid));
  // `node` points into the local `resource`, so the shared pointer is copied into the returned
  // Child; the node then stays alive even if its table entry is closed meanwhile.
  auto* node = std::get_if<NodePtr>(&resource);
  if (!node || (kind && (*node)->kind != *kind)) {
    return fail("resource " + std::to_string(rid) + " is not a " + kind.value_or("menu item"));
  }
  return MenuNode::Child{rid, *node};
}

// The "kind" argument may be left out, so node_arg alone does not establish that the node has a
// list of children. The callers that edit or show `children` come through here for that.
Result<MenuNode::Child> menu_arg(AppCore& core, const Invoke& call) {
  QUARN_TRY(auto child, node_arg(core, call));
  if (!child.node->is_menu()) return fail("resource " + std::to_string(child.rid) + " is not a menu");
  return child;
}

Json triple(const MenuNode::Child& c) { return Json::array({c.rid, c.node->id, c.node->kind}); }

// Builds the backend's item by copying from the node, depth first, and gives up on the whole tree
// at the first entry over budget. The result is a snapshot: later changes to the node reach the
// screen through refresh_menus, which converts again.
Result<MenuItem> to_item(const MenuNode::Child& c, std::size_t depth, WalkBudget& budget) {
  QUARN_TRY_STATUS(budget.enter(depth));
  const MenuNode& n = *c.node;
  if (n.separator) return MenuItem::separator();
  if (n.is_menu()) {
    std::vector<MenuItem> children;
    children.reserve(n.children.size());
    for (const auto& child : n.children) {
      QUARN_TRY(auto item, to_item(child, depth + 1, budget));
      children.push_back(std::move(item));
    }
    return MenuItem::submenu(n.text, std::move(children), n.enabled);
  }
  // The backend gets an id made of the prefix and the resource id, not the page's own text id,
  // which two items may share. For resource 12 the id ends in "12", and page_menu_event reads that
  // number back to find the node.
  MenuItem item = MenuItem::item(std::string(kPageMenuPrefix) + std::to_string(c.rid), n.text, n.enabled);
  if (n.kind == "Check") {
    item.kind = MenuItem::Kind::kCheck;
    item.checked = n.checked;
  }
  item.icon = n.icon;
  item.accelerator = n.accelerator;
  return item;
}

// The menu itself is not counted; its direct children start at depth 1. This matches
// check_menu_tree, so a tree that passes the check also converts, as long as it has not changed in
// between.
Result<Menu> to_menu(const MenuNode& menu) {
  WalkBudget budget;
  Menu out;
  out.items.reserve(menu.children.size());
  for (const auto& child : menu.children) {
    QUARN_TRY(auto item, to_item(child, 1, budget));
    out.items.push_back(std::move(item));
  }
  return out;
}

// Walks the tree within the walk's bounds without building anything.
Status check_bounds(const MenuNode& menu, std::size_t depth, WalkBudget& budget) {
  for (const auto& child : menu.children) {
    // The budget is charged before the descent, so the recursion ends at the depth bound whatever
    // the tree holds.
    QUARN_TRY_STATUS(budget.enter(depth));
    if (child.node->is_menu()) QUARN_TRY_STATUS(check_bounds(*child.node, depth + 1, budget));
  }
  return {};
}

// Whether `tree` shows `target`, itself or at any depth. A tree past the walk's bounds is taken to
// hold it: it is looked at again, and left as it was shown.
bool shows_node(const MenuNode& tree, const MenuNode* target, std::size_t depth, WalkBudget& budget) {
  if (&tree == target) return true;
  for (const auto& child : tree.children) {
    // The budget comes before the comparison, and running out answers true. The caller,
    // refresh_menus, then tries to_menu, which meets the same bounds and leaves the menu alone.
    if (!budget.enter(depth)) return true;
    if (child.node.get() == target) return true;
    if (child.node->is_menu() && shows_node(*child.node, target, depth + 1, budget)) return true;
  }
  return false;
}

using Found = std::optional<MenuNode::Child>;

Result<Found> find_id(const MenuNode& menu, const std::string& id, std::size_t depth, WalkBudget& budget) {
  // Searches depth first in menu order and returns the first match, since ids given by the page
  // need not be unique. With children [a, s[b], b], looking for "b" finds the one inside s. The
  // menu that is searched is not itself a candidate.
  for (const auto& child : menu.children) {
    QUARN_TRY_STATUS(budget.enter(depth));
    if (child.node->id == id) return Found(child);
    if (child.node->is_menu()) {
      QUARN_TRY(auto found, find_id(*child.node, id, depth + 1, budget));
      if (found) return found;
    }
  }
  return Found();
}

// The menus on show: the application's, the windows' and the trays'.
std::vector<NodePtr> shown_menus(AppCore& core) {
  // Returns shared pointers, so the caller can walk the nodes after the lock is gone. One menu may
  // appear more than once, for example when two windows use it.
  std::vector<NodePtr> out;
  std::lock_guard lock(core.resources.mu);
  auto add = [&](std::uint32_t rid) {
    auto it = core.resources.entries.find(rid);
    // The app, window and tray settings hold bare ids that can outlive their resource. A closed
    // menu is skipped here, and the lookup relies on the lock taken above.
    if (it == core.resources.entries.end()) return;
    if (auto* node = std::get_if<NodePtr>(&it->second.value)) out.push_back(*node);
  };
  if (core.resources.app_menu) add(*core.resources.app_menu);
  for (const auto& [label, rid] : core.resources.window_menus) add(rid);
  for (const auto& [rid, entry] : core.resources.entries) {
    auto* tray = std::get_if<std::shared_ptr<TrayResource>>(&entry.value);
    if (tray && (*tray)->menu_rid) add(*(*tray)->menu_rid);
  }
  return out;
}

Result<std::optional<LogicalPosition>> popup_position(const Invoke& call, double scale) {
  Json at = nullptr;
  // The body may be raw bytes, and std::get<Json> would throw on those, so the kind of body is
  // tested first. A bytes body, a missing "at" and a null one all lead to no position.
  if (!call.has_bytes_body() && std::get<Json>(call.body()).is_object()) at = std::get<Json>(call.body()).value("at", Json());
  if (at.is_null()) return std::optional<LogicalPosition>();
  bool logical = at.is_object() && at.size() == 1 && at.contains("Logical");
  bool physical = at.is_object() && at.size() == 1 && at.contains("Physical");
  // An object with neither key, with both, or with extra ones leaves `inner` null, so the single
  // test below rejects wrong shapes and wrong coordinates with the same message.
  const Json inner = (logical || physical) ? at.begin().value() : Json();
  if (!inner.is_object() || !inner.contains("x") || !inner.contains("y") || !inner.at("x").is_number() ||
      !inner.at("y").is_number()) {
    return fail(invalid_args_text(call.command(), "at", "expected {\"Logical\": {\"x\", \"y\"}} or {\"Physical\": {...}}"));
  }
  double x = inner.at("x").get<double>();
  double y = inner.at("y").get<double>();
  // Physical pixels are divided by the window's scale: {"Physical": {"x": 300, "y": 150}} at scale
  // 1.5 becomes the logical position 200, 100. Logical values pass through unchanged.
  if (physical) {
    x /= scale;
    y /= scale;
  }
  return std::optional<LogicalPosition>(LogicalPosition{x, y});
}

// Describes the menu being replaced as [rid, id], the shape "new" returns, or null when none was
// set or its resource has been closed. It takes the resource mutex itself, so callers must not
// hold it.
Json previous_menu(AppCore& core, std::optional<std::uint32_t> rid) {
  if (!rid) return nullptr;
  std::lock_guard lock(core.resources.mu);
  auto it = core.resources.entries.find(*rid);
  if (it == core.resources.entries.end()) return nullptr;
  auto* node = std::get_if<NodePtr>(&it->second.value);
  if (!node) return nullptr;
  return Json::array({*rid, (*node)->id});
}

Result<Json> insert_items(AppCore& core, const Invoke& call, std::string_view name) {
  QUARN_TRY(auto menu, menu_arg(core, call));
  QUARN_TRY(auto items, json_value_arg(call, "items"));
  // A single item may come without the surrounding list.
  if (!items.is_array() || (items.size() == 2 && items[0].is_number())) items = Json::array({items});
  // Prepend uses 0, and append keeps the current size. Insert accepts 0 up to and including the
  // size, so position 2 in a menu of two items adds at the end.
  std::size_t position = name == "prepend" ? 0 : menu.node->children.size();
  if (name == "insert") {
    QUARN_TRY(auto at, u32_arg(call, "position"));
    if (at > menu.node->children.size()) return fail("position " + std::to_string(at) + " is past the menu's end");
    position = at;
  }
  // The items are collected first and attached together, so a bad third item leaves the menu as it
  // was, without the first two.
  std::vector<MenuNode::Child> added;
  for (const auto& item : items) {
    QUARN_TRY(auto child, item_ref(core, call, item));
    // At any depth: a menu inside itself would make every walk of it endless.
    if (holds(*child.node, menu.node.get())) return fail("a menu cannot hold itself");
    added.push_back(std::move(child));
  }
  // The new items keep their order: [A, B] inserted at 1 into [X, Y] gives [X, A, B, Y].
  auto& children = menu.node->children;
  auto at = children.begin() + static_cast<std::ptrdiff_t>(position);
  children.insert(at, added.begin(), added.end());
  // The menu, and any menu on show that holds it, must stay within the walk's bounds.
  Status bounded = check_menu_tree(*menu.node);
  for (const auto& shown : shown_menus(core)) {
    if (bounded) bounded = check_menu_tree(*shown);
  }
  // The inserted run is contiguous, so erasing added.size() entries from `position` restores the
  // old list. With 3 items put in at 1, indexes 1 to 3 go. No refresh has happened yet, so the
  // screen did not change either.
  if (!bounded) {
    auto first = children.begin() + static_cast<std::ptrdiff_t>(position);
    children.erase(first, first + static_cast<std::ptrdiff_t>(added.size()));
    return fail(bounded.error());
  }
  refresh_menus(core, menu.node.get());
  return Json(nullptr);
}

// One function serves the five setters, chosen by `name`. A failed argument or kind test returns
// before refresh_menus, so nothing is redrawn for a refused call.
Result<Json> set_property(AppCore& core, const Invoke& call, std::string_view name) {
  QUARN_TRY(auto item, node_arg(core, call));
  MenuNode& n = *item.node;
  if (name == "set_text") {
    QUARN_TRY(n.text, string_arg(call, "text"));
  } else if (name == "set_enabled") {
    QUARN_TRY(n.enabled, bool_arg(call, "enabled"));
  } else if (name == "set_checked") {
    // Checked state is shown just for "Check" nodes, as to_item copies it for that kind alone, so
    // setting it on another kind is refused instead of being stored without effect.
    if (n.kind != "Check") return fail("resource " + std::to_string(item.rid) + " is not a check item");
    QUARN_TRY(n.checked, bool_arg(call, "checked"));
  } else if (name == "set_accelerator") {
    QUARN_TRY(n.accelerator, optional_string_arg(call, "accelerator"));
  } else {  // set_icon
    if (n.kind != "Icon") return fail("resource " + std::to_string(item.rid) + " is not an icon item");
    QUARN_TRY(auto icon, json_value_arg(call, "icon"));
    // Null takes the icon away; another value has to yield an image through image_of, or the call
    // fails.
    if (icon.is_null()) {
      n.icon.reset();
    } else {
      QUARN_TRY(n.icon, image_of(core, call, icon));
    }
  }
  // Passing the node limits the redraw to the menus that show it. The item may be in several of
  // them, or in none yet, and then nothing is sent.
  refresh_menus(core, &n);
  return Json(nullptr);
}

}  // namespace

// Starts a fresh budget, so each call measures one tree alone. Call it before a menu is put on
// show: refresh_menus drops a tree over the bounds without an error, so this is where the page can
// be told.
Status check_menu_tree(const MenuNode& menu) {
  WalkBudget budget;
  return check_bounds(menu, 1, budget);
}

// For changes in which menu is shown where, not in a node: a null `changed` makes each menu on
// show be rebuilt and sent again.
void refresh_menus(AppCore& core) { refresh_menus(core, nullptr); }

void refresh_menus(AppCore& core, const MenuNode* changed) {
  // Held as the backend takes them, so that a large menu is not copied on its way.
  std::optional<Menu> app_menu;
  // Work is in two phases: the menus are converted into these lists under the resource mutex, then
  // handed to windows and trays after it is released, so that a call made by the backend does not
  // meet the lock still held.
  std::vector<std::pair<std::string, std::optional<Menu>>> window_menus;
  std::vector<std::pair<std::string, Menu>> tray_menus;
  // Windows with a menu of their own, shown or not: the application's menu is not theirs.
  std::vector<std::string> own_menus;
  {
    std::lock_guard lock(core.resources.mu);
    auto menu_of = [&](std::uint32_t rid) -> std::optional<Menu> {
      auto it = core.resources.entries.find(rid);
      if (it == core.resources.entries.end()) return std::nullopt;
      auto* node = std::get_if<NodePtr>(&it->second.value);
      if (!node) return std::nullopt;
      // A menu that does not show the change stays as it is on screen.
      WalkBudget walk;
      if (changed && !shows_node(**node, changed, 1, walk)) return std::nullopt;
      // Trees are checked when they are attached; one that still fails is left as it was shown.
      auto menu = to_menu(**node);
      if (!menu) return std::nullopt;
      return std::move(menu).value();
    };
    if (core.resources.app_menu) app_menu = menu_of(*core.resources.app_menu);
    for (const auto& [label, rid] : core.resources.window_menus) {
      // Noted before the conversion, which yields nothing for a menu the change does not touch.
      // Otherwise such a window would look as if it had no menu and get the application's menu in
      // place of its own.
      own_menus.push_back(label);
      if (auto m = menu_of(rid)) window_menus.emplace_back(label, std::move(m));
    }
    for (const auto& [rid, entry] : core.resources.entries) {
      auto* tray = std::get_if<std::shared_ptr<TrayResource>>(&entry.value);
      if (!tray || !(*tray)->menu_rid) continue;
      if (auto m = menu_of(*(*tray)->menu_rid)) tray_menus.emplace_back((*tray)->id, std::move(*m));
    }
  }
  App app = core.app();
  // A window's own menu wins over the application's.
  if (app_menu) {
    for (const auto& w : app.windows()) {
      bool own = std::find(own_menus.begin(), own_menus.end(), w.label()) != own_menus.end();
      if (!own) (void)w.set_menu(app_menu);
    }
  }
  for (const auto& [label, menu] : window_menus) {
    // The window or tray may have gone since the lists were made, so each is looked up again and
    // skipped when missing.
    if (auto w = app.window_by_label(label)) (void)w->set_menu(menu);
  }
  for (auto& [id, menu] : tray_menus) {
    if (auto tray = app.tray_by_id(id)) (void)tray->set_menu(std::move(menu));
  }
}

// Returns whether the id has the page prefix, not whether anything was done: a malformed number, a
// closed resource or a disabled item still gives true. False leaves the event to the caller.
bool page_menu_event(AppCore& core, const std::string& id) {
  if (!id.starts_with(kPageMenuPrefix)) return false;
  std::uint32_t rid = 0;
  // std::stoul throws when no digits follow the prefix or the number is too large.
  try {
    rid = static_cast<std::uint32_t>(std::stoul(id.substr(kPageMenuPrefix.size())));
  } catch (...) {
    return true;
  }
  // The node is copied out of the table so that it stays alive and the lock can end here;
  // refresh_menus below takes the same mutex.
  NodePtr node;
  {
    std::lock_guard lock(core.resources.mu);
    auto it = core.resources.entries.find(rid);
    if (it == core.resources.entries.end()) return true;
    if (auto* n = std::get_if<NodePtr>(&it->second.value)) node = *n;
  }
  // A disabled item never acts, whatever reported the choice: a panel or another program may send
  // one for an entry the user cannot choose.
  if (!node || !node->enabled) return true;
  if (node->kind == "Check") {
    // The state flips and the menus are refreshed before the handler is told, so a page that asks
    // "is_checked" in answer to the event reads the new value.
    node->checked = !node->checked;
    refresh_menus(core, node.get());
  }
  // The page's handler hears the item's own id.
  if (node->handler.valid()) (void)send_json_to_channel(node->handler, Json(node->id));
  return true;
}

namespace {

Result<Json> new_menu(const FamilyCall& t) {
  const Invoke& call = t.call;
  QUARN_TRY(auto kind, string_arg(call, "kind"));
  // Missing options stay null, which make_node treats as an empty object: the item is then enabled
  // and unchecked, has no text and gets a numbered id.
  Json options = nullptr;
  if (!call.has_bytes_body() && std::get<Json>(call.body()).is_object()) {
    options = std::get<Json>(call.body()).value("options", Json());
  }
  Channel handler;
  if (!call.has_bytes_body() && std::get<Json>(call.body()).is_object() &&
      std::get<Json>(call.body()).contains("handler") && !std::get<Json>(call.body()).at("handler").is_null()) {
    // This is the handler given beside the options; make_node lets one inside the options take its
    // place.
    QUARN_TRY(handler, channel_arg(call, "handler"));
  }
  QUARN_TRY(auto made, make_node(t.core, call, kind, options, std::move(handler)));
  return Json::array({made.rid, made.node->id});
}

Result<Json> remove_item(const FamilyCall& t, bool at_position) {
  QUARN_TRY(auto menu, menu_arg(t.core, t.call));
  auto& children = menu.node->children;
  if (at_position) {
    QUARN_TRY(auto position, u32_arg(t.call, "position"));
    // A position past the end is answered with null and not an error, unlike in "insert", and here
    // the size itself is already past the end: in a menu of two items, position 2 removes nothing.
    if (position >= children.size()) return Json(nullptr);
    // Copied before the erase, as the reply still reads it. Removal only detaches the item; its
    // resource stays in the table, so the page can add it elsewhere.
    MenuNode::Child removed = children[position];
    children.erase(children.begin() + position);
    refresh_menus(t.core, menu.node.get());
    return triple(removed);
  }
  QUARN_TRY(auto item, json_value_arg(t.call, "item"));
  // Anything but an array is turned into null, which item_ref refuses. Passing options through
  // would create a new resource merely to look for it in the menu.
  QUARN_TRY(auto child, item_ref(t.core, t.call, item.is_array() ? item : Json()));
  // Compared by resource id, and the first match alone is removed, so an item added twice keeps
  // its second place.
  auto it = std::find_if(children.begin(), children.end(), [&](auto& c) { return c.rid == child.rid; });
  if (it == children.end()) return fail("the item is not in this menu");
  children.erase(it);
  refresh_menus(t.core, menu.node.get());
  return Json(nullptr);
}

Result<Json> items(const FamilyCall& t) {
  QUARN_TRY(auto menu, menu_arg(t.core, t.call));
  Json out = Json::array();
  for (const auto& c : menu.node->children) out.push_back(triple(c));
  return out;
}

Result<Json> get(const FamilyCall& t) {
  QUARN_TRY(auto menu, menu_arg(t.core, t.call));
  QUARN_TRY(auto id, string_arg(t.call, "id"));
  WalkBudget budget;
  QUARN_TRY(auto found, find_id(*menu.node, id, 1, budget));
  return found ? triple(*found) : Json(nullptr);
}

Result<Json> is_checked(const FamilyCall& t) {
  QUARN_TRY(auto item, node_arg(t.core, t.call));
  if (item.node->kind != "Check") return fail("resource " + std::to_string(item.rid) + " is not a check item");
  return Json(item.node->checked);
}

Result<Json> popup(const FamilyCall& t) {
  QUARN_TRY(auto menu, menu_arg(t.core, t.call));
  QUARN_TRY(auto window, optional_string_arg(t.call, "window"));
  std::string label = window.value_or(t.call.window_label());
  auto target = t.core.app().window_by_label(label);
  if (!target) return fail("window " + label + " not found");
  QUARN_TRY_STATUS(may_change_window(t.call, label));
  // The scale is that of the window the menu opens in, which may differ from the calling one, and
  // is needed to turn a physical position into a logical one.
  QUARN_TRY(auto scale, target->scale_factor());
  QUARN_TRY(auto at, popup_position(t.call, scale));
  // The open menu is a copy of the tree as it is now. Popups are not among the menus refresh_menus
  // updates, so later changes appear the next time it is opened.
  QUARN_TRY(auto shown, to_menu(*menu.node));
  QUARN_TRY_STATUS(unsupported_as_command(t.call, "popup_menu", target->popup_menu(shown, at)));
  return Json(nullptr);
}

Result<Json> set_as_menu(const FamilyCall& t, bool app_menu) {
  AppCore& core = t.core;
  QUARN_TRY(auto menu, menu_arg(core, t.call));
  // menu_arg accepts whatever can hold children, but the top level has to be of kind "Menu".
  if (menu.node->kind != "Menu") return fail("resource " + std::to_string(menu.rid) + " is not a Menu");
  QUARN_TRY_STATUS(check_menu_tree(*menu.node));
  Json previous;
  if (app_menu) {
    // The old id is read in a block of its own because previous_menu locks the mutex again; the
    // second lock below is taken once that call is over.
    std::optional<std::uint32_t> old;
    {
      std::lock_guard lock(core.resources.mu);
      old = core.resources.app_menu;
    }
    previous = previous_menu(core, old);
    std::lock_guard lock(core.resources.mu);
    core.resources.app_menu = menu.rid;
  } else {
    QUARN_TRY(auto window, optional_string_arg(t.call, "window"));
    std::string label = window.value_or(t.call.window_label());
    // The window's existence and the caller's right to change it are settled before window_menus
    // is touched, so a refused call stores nothing.
    if (!core.app().window_by_label(label)) return fail("window " + label + " not found");
    QUARN_TRY_STATUS(may_change_window(t.call, label));
    std::optional<std::uint32_t> old;
    {
      std::lock_guard lock(core.resources.mu);
      if (auto it = core.resources.window_menus.find(label); it != core.resources.window_menus.end()) old = it->second;
    }
    previous = previous_menu(core, old);
    std::lock_guard lock(core.resources.mu);
    core.resources.window_menus[label] = menu.rid;
  }
  refresh_menus(core);
  return previous;
}

// The default menu is made of system actions, and the "nsapp" menus name a menu bar this platform
// lacks.
Result<Json> unsupported_command(const FamilyCall& t) { return fail(unsupported_text(t.call.command())); }

// The texts passed to insert_items and set_property select the branch there. An unknown one would
// not fail: insert_items would append, and set_property would treat it as "set_icon".
constexpr FamilyRow kMenuRows[] = {
    {"new", new_menu},
    {"append", [](const FamilyCall& t) { return insert_items(t.core, t.call, "append"); }},
    {"prepend", [](const FamilyCall& t) { return insert_items(t.core, t.call, "prepend"); }},
    {"insert", [](const FamilyCall& t) { return insert_items(t.core, t.call, "insert"); }},
    {"remove", [](const FamilyCall& t) { return remove_item(t, false); }},
    {"remove_at", [](const FamilyCall& t) { return remove_item(t, true); }},
    {"items", items},
    {"get", get},
    {"text",
     [](const FamilyCall& t) -> Result<Json> {
       QUARN_TRY(auto item, node_arg(t.core, t.call));
       return Json(item.node->text);
     }},
    {"is_enabled",
     [](const FamilyCall& t) -> Result<Json> {
       QUARN_TRY(auto item, node_arg(t.core, t.call));
       return Json(item.node->enabled);
     }},
    {"is_checked", is_checked},
    {"set_text", [](const FamilyCall& t) { return set_property(t.core, t.call, "set_text"); }},
    {"set_enabled", [](const FamilyCall& t) { return set_property(t.core, t.call, "set_enabled"); }},
    {"set_checked", [](const FamilyCall& t) { return set_property(t.core, t.call, "set_checked"); }},
    {"set_accelerator", [](const FamilyCall& t) { return set_property(t.core, t.call, "set_accelerator"); }},
    {"set_icon", [](const FamilyCall& t) { return set_property(t.core, t.call, "set_icon"); }},
    {"popup", popup},
    {"set_as_app_menu", [](const FamilyCall& t) { return set_as_menu(t, true); }},
    {"set_as_window_menu", [](const FamilyCall& t) { return set_as_menu(t, false); }},
    {"create_default", unsupported_command},
    {"set_as_windows_menu_for_nsapp", unsupported_command},
    {"set_as_help_menu_for_nsapp", unsupported_command},
};

}  // namespace

const FamilyTable kMenuFamily{kMenuRows};

}  // namespace quarn::fw::detail
