/*
 * Describes settings as rows of data and gathers the rows into a catalogue that can be searched by
 * key. A row starts from flag, integer or text and is filled in by chained calls; the finished
 * rows form a table. The catalogue keeps pointers into tables it doesn't own, so these must
 * outlive it and their rows must not move. Running values live in a Config, which the server's own
 * rows reach through their get and set functions. Checks are handed the catalogue because the
 * valid source names depend on its tables.
 */
#include "core/settings.h"

#include "core/config.h"
#include "util/text.h"

namespace vantro {

// ---------------------------------------------------------------- values

std::string settingText(const SettingValue& v) {
  // A value of another kind reads as empty text instead of throwing, since get_if gives null on a
  // mismatch; the integer and flag readers likewise fall back to 0 and false.
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return {};
}

int64_t settingInteger(const SettingValue& v) {
  if (const auto* n = std::get_if<int64_t>(&v)) return *n;
  return 0;
}

bool settingFlag(const SettingValue& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  return false;
}

void tidyText(SettingValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) *s = std::string(trimPastedSpace(*s));
}

// Lower case matters to checks that compare exactly: preferCheck would refuse "Recent" if it had
// not been tidied to "recent" first.
void tidyLowerText(SettingValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) *s = lowerASCII(trimPastedSpace(*s));
}

// ---------------------------------------------------------------- rows

SettingDef SettingDef::flag(std::string key, bool def) {
  SettingDef d;
  d.key = std::move(key);
  d.kind = SettingKind::Boolean;
  d.def = def;
  d.control = SettingControl::Check;
  return d;
}

SettingDef SettingDef::integer(std::string key, int64_t def) {
  SettingDef d;
  d.key = std::move(key);
  d.kind = SettingKind::Integer;
  d.def = def;
  d.control = SettingControl::Number;
  return d;
}

SettingDef SettingDef::text(std::string key, std::string def) {
  SettingDef d;
  d.key = std::move(key);
  d.kind = SettingKind::Text;
  d.def = std::move(def);
  d.control = SettingControl::Text;
  return d;
}

// The chained setters work on a temporary row and return a reference to that same object, so the
// result must be moved into a named SettingDef within the same statement. unset is what the option
// holds when it isn't given, so it should be a value that nobody could mean.
SettingDef&& SettingDef::fromOption(std::string name, std::string help, int64_t unset) && {
  option = std::move(name);
  optionHelp = std::move(help);
  optionUnset = unset;
  return std::move(*this);
}

SettingDef&& SettingDef::asSwitch(std::string name, std::string help, bool value) && {
  option = std::move(name);
  optionHelp = std::move(help);
  switchValue = value;
  return std::move(*this);
}

SettingDef&& SettingDef::fromEnv(std::string name) && {
  env = std::move(name);
  return std::move(*this);
}

SettingDef&& SettingDef::tidiedBy(std::function<void(SettingValue&)> f) && {
  tidy = std::move(f);
  return std::move(*this);
}

SettingDef&& SettingDef::checks(std::function<std::string(const SettingValue&, const SettingTables&)> f) && {
  check = std::move(f);
  return std::move(*this);
}

SettingDef&& SettingDef::shows(std::string l, std::string h, std::string p) && {
  label = std::move(l);
  hint = std::move(h);
  placeholder = std::move(p);
  return std::move(*this);
}

// Choosing Secret also marks the row secret, and a later call with another control doesn't clear
// that mark.
SettingDef&& SettingDef::as(SettingControl c) && {
  control = c;
  if (c == SettingControl::Secret) secret = true;
  return std::move(*this);
}

SettingDef&& SettingDef::belongsTo(std::string key, std::function<bool(std::string_view, std::string_view)> samePlace,
                                   std::string fixedError) && {
  boundTo = std::move(key);
  sameBoundPlace = std::move(samePlace);
  boundFixedError = std::move(fixedError);
  return std::move(*this);
}

// These are plain function pointers, so a lambda passed here can't capture anything.
SettingDef&& SettingDef::member(SettingValue (*g)(const Config&), void (*s)(Config&, const SettingValue&)) && {
  get = g;
  set = s;
  return std::move(*this);
}

// Cuts at the first dot: "roon.core" gives "core", while "port" has no dot and comes back whole.
// The view points into key, so it must not outlive the row.
std::string_view SettingDef::name() const noexcept {
  std::string_view k = key;
  const size_t dot = k.find('.');
  return dot == std::string_view::npos ? k : k.substr(dot + 1);
}

// ---------------------------------------------------------------- the catalogue

SettingTables::SettingTables(std::vector<const SettingsTable*> tables) : tables_(std::move(tables)) {
  // Rows are listed table by table in the given order. Adding a row to a table afterwards could
  // reallocate its settings and leave these pointers dangling.
  for (const auto* t : tables_)
    for (const auto& d : t->settings) all_.push_back(&d);
}

// Keys match exactly, including case; if two tables held the same key, the earlier one would win.
const SettingDef* SettingTables::find(std::string_view key) const {
  for (const auto* d : all_)
    if (d->key == key) return d;
  return nullptr;
}

const SettingsTable* SettingTables::section(std::string_view name) const {
  for (const auto* t : tables_)
    if (t->section == name) return t;
  return nullptr;
}

const SettingsTable* SettingTables::ownerOf(std::string_view key) const {
  for (const auto* t : tables_)
    for (const auto& d : t->settings)
      if (d.key == key) return t;
  return nullptr;
}

// A table with an empty section isn't counted as a source.
std::vector<std::string> SettingTables::sources() const {
  std::vector<std::string> out;
  for (const auto* t : tables_)
    if (!t->section.empty()) out.push_back(t->section);
  return out;
}

std::string SettingTables::sourceChoices() const {
  std::vector<std::string> names{"recent"};
  for (auto& s : sources()) names.push_back(std::move(s));
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // The last name is joined with "or": "recent" and "roon" give "recent or roon", and adding
    // "plex" gives "recent, roon or plex".
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

// ---------------------------------------------------------------- the server's own

namespace {

// A value that isn't an integer reads as 0 and is therefore refused too.
std::string portCheck(const SettingValue& v, const SettingTables&) {
  const int64_t port = settingInteger(v);
  if (port < 1 || port > 65535) return "invalid port " + std::to_string(port);
  return {};
}

// Zero passes because it means forever (see pausedLimit).
std::string pausedCheck(const SettingValue& v, const SettingTables&) {
  if (settingInteger(v) < 0) return "the paused time can't be negative";
  return {};
}

std::string preferCheck(const SettingValue& v, const SettingTables& tables) {
  const std::string name = settingText(v);
  if (name == "recent") return {};
  for (const auto& s : tables.sources())
    if (s == name) return {};
  return "preferred source must be " + tables.sourceChoices();
}

SettingsTable makeOwnSettings() {
  SettingsTable t;
  t.label = "General";
  // The unset value 0 lies outside the valid ports, so it can't be confused with a port that was
  // asked for.
  SettingDef port =
      SettingDef::integer("port", 8765)
          .fromOption("port", "HTTP port (default 8765)", 0)
          .fromEnv("VANTRO_PORT")
          .checks(portCheck)
          .shows("Port", "Displays find a new port on their own (Bonjour).")
          .member([](const Config& c) -> SettingValue { return c.Port; },
                  [](Config& c, const SettingValue& v) { c.Port = settingInteger(v); });
  port.checkedAtStart = true;
  // The same bounds as in portCheck; change both together.
  port.min = 1;
  port.max = 65535;

  // Unset is -1 here because 0 is a real choice, "Forever".
  SettingDef paused =
      SettingDef::integer("paused_timeout", 300)
          .fromOption("paused-timeout", "seconds a paused player still counts as now playing, 0 = forever (default 300)", -1)
          .fromEnv("VANTRO_PAUSED_TIMEOUT")
          .checks(pausedCheck)
          .shows("Paused counts as playing for")
          .as(SettingControl::Choice)
          .member([](const Config& c) -> SettingValue { return c.PausedTimeout; },
                  [](Config& c, const SettingValue& v) { c.PausedTimeout = settingInteger(v); });
  // The choices are seconds written as text. pausedCheck doesn't hold values to this list, so 120
  // is valid as well.
  paused.choices = {{"60", "1 minute"},    {"300", "5 minutes"}, {"900", "15 minutes"},
                    {"1800", "30 minutes"}, {"3600", "1 hour"},   {"0", "Forever"}};

  // The help text names the sources of this build: it is made when the
  // options are listed (usageText), from the catalogue.
  SettingDef prefer =
      SettingDef::text("preferred_source", "recent")
          .fromOption("prefer", "source that wins when several play: ")
          .fromEnv("VANTRO_PREFER")
          .tidiedBy(tidyLowerText)
          .checks(preferCheck)
          .shows("When both play")
          .as(SettingControl::Choice)
          .member([](const Config& c) -> SettingValue { return c.PreferredSource; },
                  [](Config& c, const SettingValue& v) { c.PreferredSource = settingText(v); });
  // A bad source name is thus reported ahead of a bad port, though port comes earlier in the
  // table.
  prefer.checkedFirst = true;
  prefer.sourceChoice = true;
  prefer.choices = {{"recent", "Whichever started last"}};

  SettingDef bonjour =
      SettingDef::flag("bonjour", true)
          .asSwitch("no-bonjour", "don't announce on the LAN (_vantro._tcp)", false)
          .fromEnv("VANTRO_BONJOUR")
          .shows("Announce on the network", "Vantro displays find this server by itself (Bonjour, `_vantro._tcp`).")
          .member([](const Config& c) -> SettingValue { return c.Bonjour; },
                  [](Config& c, const SettingValue& v) { c.Bonjour = settingFlag(v); });

  // The order here is also the order of the members in config.json. Rows must be complete by now,
  // as the table takes over their contents.
  t.settings = {std::move(port), std::move(paused), std::move(prefer), std::move(bonjour)};
  return t;
}

}  // namespace

const SettingsTable& ownSettings() {
  // Built once on first use, even with several threads calling, and kept at one address, which the
  // catalogues' pointers rely on.
  static const SettingsTable table = makeOwnSettings();
  return table;
}

std::shared_ptr<const SettingTables> ownSettingsOnly() {
  // Calling ownSettings() while this is built makes the table first, so it is also destroyed after
  // the catalogue that points to it.
  static const auto tables = std::make_shared<const SettingTables>(std::vector<const SettingsTable*>{&ownSettings()});
  return tables;
}

}  // namespace vantro
