/*
 * Turns setup records into JSON lines and back, and builds the link used for pairing. Writing
 * marshals a record, checks its length and hands it to the frame writer; reading takes one line
 * from LineReader and decodes it strictly into the caller's record. ScanLink stands apart from
 * both and keeps no state: it checks the origin and the code, then joins them.
 */
#include "desktop/firstrun/protocol.h"

#include <cstring>

namespace tavmin::desktop::firstrun {

const base::Error ErrEndOfStream = base::New("end of stream");

namespace {

template <class T>
base::Error WriteRecord(localcontrol::Writer& out, const T& record) {
  auto text = strictjson::MarshalChecked(record);
  if (!text.ok()) return failure::Wrap(ErrSetupProtocol, text.error());
  if (text->size() > kSetupTextLimit) return ErrSetupProtocol;
  return localcontrol::writeFrame(out, *text);
}

template <class T>
base::Error ReadRecord(LineReader& in, T& record) {
  auto line = in.ReadLine();
  if (!line.ok()) return line.error();
  // Decoding goes into a fresh record, so a refused line leaves the caller's record as it was, and
  // a key absent from this line cannot keep its value from the previous one.
  T fresh;
  if (base::Error err = strictjson::UnmarshalRecord(*line, fresh, strictjson::Mode::kStrict)) {
    return failure::Wrap(ErrSetupProtocol, err);
  }
  record = std::move(fresh);
  return {};
}

bool Printable(std::string_view s) {
  for (const char c : s) {
    // Bytes above 0x7F fail either way: a signed char makes them negative, below '!', and an
    // unsigned one puts them above '~'.
    if (c < '!' || c > '~') return false;
  }
  return true;
}

bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool PairingCode(std::string_view code) {
  if (code.size() < 4 || code.size() > 16) return false;
  for (const char c : code) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  }
  return true;
}

// A registered host name: unreserved characters and sub-delimiters, nothing that starts a port,
// a path, a query, a fragment or user information.
bool HostName(std::string_view host) {
  if (host.empty()) return false;
  for (const char c : host) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // strchr also finds the terminating NUL, so this test relies on ScanLink having run Printable
    // first.
    if (!alnum && std::strchr("-._~!$&'()*+,;=", c) == nullptr) return false;
  }
  return true;
}

bool IPv6Literal(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return false;
  for (const char c : host) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return false;
  }
  return true;
}

bool SchemeIs(std::string_view scheme, std::string_view want) {
  if (scheme.size() != want.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    // Only the scheme is folded, so want must be given in lower case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

// scheme "://" host [":" port] and nothing more.
bool PlainOrigin(std::string_view origin) {
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view scheme = origin.substr(0, sep);
  if (!SchemeIs(scheme, "https") && !SchemeIs(scheme, "http")) return false;
  std::string_view authority = origin.substr(sep + 3);
  if (authority.find_first_of("/?#@") != std::string_view::npos) return false;
  std::string_view port;
  bool has_port = false;
  if (authority.starts_with('[')) {
    // For "[::1]:8443" close is 4, the literal is "::1" and the rest ":8443" gives port "8443".
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || !IPv6Literal(authority.substr(1, close - 1))) return false;
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      has_port = true;
      port = rest.substr(1);
    }
  } else {
    const size_t colon = authority.find(':');
    // Without a colon the position is npos, and substr then yields the whole authority.
    if (!HostName(authority.substr(0, colon))) return false;
    if (colon != std::string_view::npos) {
      has_port = true;
      port = authority.substr(colon + 1);
    }
  }
  // Digits refuses an empty text, so "host:" fails while "host" passes.
  return !has_port || Digits(port);
}

}  // namespace

base::Result<std::string> LineReader::ReadLine() {
  for (;;) {
    const char* from = buf_.data() + start_;
    if (const void* nl = std::memchr(from, '\n', end_ - start_)) {
      const char* stop = static_cast<const char*>(nl);
      std::string line(from, stop);
      start_ = static_cast<size_t>(stop - buf_.data()) + 1;
      return line;
    }
    // The unread bytes fill the whole buffer and hold no line feed, so no further read could
    // complete the line.
    if (end_ - start_ == buf_.size()) return ErrSetupProtocol.error();
    if (start_ > 0) {
      // Moving the unread bytes to the front frees room behind them, so the read below always gets
      // a span of at least one byte and a count of 0 can only mean the end. Bytes of an unfinished
      // line are then not returned.
      std::memmove(buf_.data(), from, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    auto n = in_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    if (!n.ok()) return n.error();
    if (*n == 0) return ErrEndOfStream;
    end_ += *n;
  }
}

base::Error Write(localcontrol::Writer& out, const Event& event) { return WriteRecord(out, event); }
base::Error Write(localcontrol::Writer& out, const Answer& answer) { return WriteRecord(out, answer); }
base::Error Read(LineReader& in, Event& event) { return ReadRecord(in, event); }
base::Error Read(LineReader& in, Answer& answer) { return ReadRecord(in, answer); }

std::string ScanLink(std::string_view origin, std::string_view code) {
  if (origin.ends_with('/')) origin.remove_suffix(1);
  if (!Printable(origin) || !PairingCode(code) || !PlainOrigin(origin)) return {};
  std::string link(origin);
  link += "/add?code=";
  link += code;
  return link;
}

}  // namespace tavmin::desktop::firstrun
