/*
 * Turns log records into JSON lines and hands each finished line to a writer under a shared lock.
 * Logger stamps the time and puts the event first, Handler filters by level and lets the optional
 * rewrite change the record, and write builds the object in a local buffer. Top-level attributes,
 * the time, level and message included, pass through canonFields on their way out. The level is
 * tested before the rewrite, and bound attributes were rewritten when they were bound, so write
 * takes both as they are.
 */
#include "logfmt/logfmt.h"

#include "strictjson/writer.h"

namespace tavmin::logfmt {

namespace {

// Changes ASCII letters alone and ignores the locale, so the bytes of a UTF-8 sequence stay as
// they are.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

void WriteAttr(strictjson::Writer& w, std::vector<std::string>& groups, const Attr& in) {
  const Attr a = canonFields(groups, in);
  if (const Value::Group* g = a.value.group()) {
    // An empty group says nothing; a group without a name lends its members to the enclosing
    // object.
    if (g->empty()) return;
    // Without a name nothing is pushed on groups, so the members of an unnamed top-level group
    // still count as top level: "msg" in it comes out as "message".
    if (!a.key.empty()) {
      w.Key(a.key);
      w.BeginObject();
      groups.push_back(a.key);
    }
    for (const Attr& member : *g) WriteAttr(w, groups, member);
    if (!a.key.empty()) {
      groups.pop_back();
      w.EndObject();
    }
    return;
  }
  w.Key(a.key);
  if (auto s = a.value.get<std::string>()) {
    w.String(*s);
  } else if (auto i = a.value.get<int64_t>()) {
    w.Int(*i);
  } else if (auto u = a.value.get<uint64_t>()) {
    w.Uint(*u);
  } else if (auto b = a.value.get<bool>()) {
    w.Bool(*b);
  } else if (auto t = a.value.get<base::Time>()) {
    w.String(t->Format());
  } else if (auto d = a.value.get<nanoseconds>()) {
    w.Int(d->count());
  } else {
    w.Null();
  }
}

}  // namespace

std::string LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  // Reached for a number outside the four names, such as static_cast<Level>(2).
  return "INFO";
}

Attr Err(const base::Error& err) { return Attr{"error", err.Message()}; }

Attr canonFields(const std::vector<std::string>& groups, Attr attr) {
  if (!groups.empty()) return attr;
  if (attr.key == "time") {
    attr.key = "timestamp";
    // Only a time value has a UTC form; anything else under this key keeps its value.
    if (auto t = attr.value.get<base::Time>()) attr.value = t->UTC().Format();
  } else if (attr.key == "level") {
    if (auto s = attr.value.get<std::string>()) attr.value = Lower(*s);
  } else if (attr.key == "msg") {
    attr.key = "message";
  }
  return attr;
}

Handler::Handler(LineWriter writer, Level minimum, std::shared_ptr<const Rewrite> rewrite)
    : sink_(std::make_shared<Sink>()), minimum_(minimum), rewrite_(std::move(rewrite)) {
  sink_->write = std::move(writer);
}

base::Error Handler::Handle(const Record& r) const {
  if (!Enabled(r.level)) return {};
  if (rewrite_) return write(rewrite_->Handle(r));
  return write(r);
}

base::Error Handler::write(const Record& r) const {
  strictjson::Writer w(256);
  std::vector<std::string> groups;
  w.BeginObject();
  WriteAttr(w, groups, Attr{"time", r.time.StripMonotonic()});
  WriteAttr(w, groups, Attr{"level", LevelName(r.level)});
  WriteAttr(w, groups, Attr{"msg", r.message});
  for (const Attr& a : attrs_) WriteAttr(w, groups, a);
  for (const Attr& a : r.attrs) WriteAttr(w, groups, a);
  w.EndObject();
  std::string& line = w.out();
  line += '\n';
  // The line is complete before the lock is taken, so formatting in one thread doesn't hold up
  // another; the lock spans the writer call alone.
  std::lock_guard lock(sink_->mu);
  return sink_->write(line);
}

Handler Handler::WithAttrs(std::vector<Attr> attrs) const {
  Handler h = *this;
  // Just the new attributes go through the rewrite; those already in h.attrs_ had it when they
  // were bound, and a second run would change them twice.
  if (rewrite_) attrs = rewrite_->WithAttrs(std::move(attrs));
  h.attrs_.insert(h.attrs_.end(), std::make_move_iterator(attrs.begin()), std::make_move_iterator(attrs.end()));
  return h;
}

Logger::Logger(Handler handler, base::Clock& clock) : handler_(std::move(handler)), clock_(&clock) {}

void Logger::Log(Level level, std::string_view message, std::string_view event, std::vector<Attr> attrs) const {
  // Tested here as well as in Handle, so a filtered call reads no clock and builds no record.
  if (!handler_.Enabled(level)) return;
  Record r;
  r.time = clock_->Now();
  r.level = level;
  r.message = std::string(message);
  r.attrs.reserve(attrs.size() + 1);
  r.attrs.push_back(Attr{"event", std::string(event)});
  for (Attr& a : attrs) r.attrs.push_back(std::move(a));
  (void)handler_.Handle(r);
}

Logger Logger::With(std::vector<Attr> attrs) const {
  return Logger(handler_.WithAttrs(std::move(attrs)), *clock_);
}

}  // namespace tavmin::logfmt
