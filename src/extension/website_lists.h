#pragma once
// The website list file: the category lists the filter enforces, shipped beside the extension with
// its SHA-256 in the bundle's information list. Each listed name is held only as the first 8 bytes
// of its SHA-256; each category is a sorted array of those 64-bit values, searched by bisection.
//
// Layout, integers big-endian: "TVMNWEB1", the header length L (u32, 1 to 65,536), L bytes of JSON
// header, the adult section (A u64 values, strictly ascending), the gambling section (G values),
// and nothing after it. A and G are at least 1; the file is at most 24 MiB.
//
// A loaded value is immutable; the bytes are shared, never copied, by every copy, and any number of
// threads may look names up at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "extension/names.h"
#include "strictjson/record.h"

namespace tavmin::extension {

// The reader's errors. Two are equal (and match under base::Is) when they are the same case and,
// for invalid, name the same reason.
class WebsiteListsError final : public base::ErrorNode {
 public:
  enum class Case { invalid, missing, mismatch };

  // The file is not acceptable; reason names the failed check. Code "lists_invalid".
  static base::Error invalid(std::string reason);
  // The file's attributes cannot be read. Code "lists_missing".
  static base::Error missing();
  // The bytes do not have the expected SHA-256. Code "lists_mismatch".
  static base::Error mismatch();

  WebsiteListsError(Case kind, std::string reason) : case_(kind), reason_(std::move(reason)) {}

  Case kind() const { return case_; }
  const std::string& reason() const { return reason_; }
  std::string_view code() const;
  // The code, and for invalid the reason after it ("lists_invalid: section bounds").
  std::string Message() const override;
  bool Matches(const base::ErrorNode& target) const override;

  friend bool operator==(const WebsiteListsError& a, const WebsiteListsError& b) {
    return a.case_ == b.case_ && a.reason_ == b.reason_;
  }

 private:
  Case case_;
  std::string reason_;
};

class WebsiteLists {
 public:
  struct Source {
    std::string name;
    std::string url;
    std::string commit;
    std::string sha256;
    std::string category;
    std::vector<std::string> licences;

    static constexpr auto JsonFields() {
      return std::tuple{strictjson::Field("name", &Source::name), strictjson::Field("url", &Source::url),
                        strictjson::Field("commit", &Source::commit), strictjson::Field("sha256", &Source::sha256),
                        strictjson::Field("category", &Source::category),
                        strictjson::Field("licences", &Source::licences)};
    }
    friend bool operator==(const Source&, const Source&) = default;
  };

  struct Section {
    uint64_t offset = 0;
    uint64_t count = 0;

    static constexpr auto JsonFields() {
      return std::tuple{strictjson::Field("offset", &Section::offset), strictjson::Field("count", &Section::count)};
    }
    friend bool operator==(const Section&, const Section&) = default;
  };

  struct Sections {
    Section adult;
    Section gambling;

    static constexpr auto JsonFields() {
      return std::tuple{strictjson::Field("adult", &Sections::adult), strictjson::Field("gambling", &Sections::gambling)};
    }
    friend bool operator==(const Sections&, const Sections&) = default;
  };

  struct Header {
    std::string format;
    int64_t sequence = 0;
    std::string built_at;
    std::vector<Source> sources;
    Sections sections;

    static constexpr auto JsonFields() {
      return std::tuple{strictjson::Field("format", &Header::format), strictjson::Field("sequence", &Header::sequence),
                        strictjson::Field("built_at", &Header::built_at),
                        strictjson::Field("sources", &Header::sources),
                        strictjson::Field("sections", &Header::sections)};
    }
    friend bool operator==(const Header&, const Header&) = default;
  };

  static constexpr std::string_view magic = "TVMNWEB1";
  static constexpr std::string_view format = "tavmin web lists 1";
  static constexpr size_t maxHeader = 65'536;
  static constexpr size_t maxFile = 25'165'824;
  static constexpr std::array<std::string_view, 5> headerKeys{"format", "sequence", "built_at", "sources",
                                                              "sections"};
  static constexpr std::array<std::string_view, 6> sourceKeys{"name",   "url",      "commit",
                                                              "sha256", "licences", "category"};
  static constexpr std::array<std::string_view, 2> sectionsKeys{"adult", "gambling"};
  static constexpr std::array<std::string_view, 2> sectionKeys{"offset", "count"};
  static constexpr std::array<std::string_view, 5> licences{"MIT", "Unlicense", "GPL-3.0", "CC-BY-SA-4.0",
                                                            "CC-BY-4.0"};
  // Age past which the lists count as stale: 60 days.
  static constexpr int64_t staleSeconds = 5'184'000;

  using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

  // Reads the file at path (never through a symbolic link), checks its SHA-256 against digest
  // (hexadecimal, either case) and parses it. A read error is the system's error, unchanged; every
  // other failure is a WebsiteListsError.
  static base::Result<WebsiteLists> open(const std::string& path, std::string_view digest);

  // The validating constructor from the file's bytes: WebsiteListsError::invalid on any failure.
  static base::Result<WebsiteLists> parsing(Bytes data);
  static base::Result<WebsiteLists> parsing(std::vector<uint8_t> data);

  // Whether the normalised name or one of its parent domains is listed in section (one of this
  // file's sections; any other section holds nothing).
  bool contains(const Section& section, std::string_view name) const;

  // The search step of contains for one candidate whose key is already computed.
  bool containsKey(const Section& section, uint64_t key) const;

  // A candidate's key: the first 8 bytes of the SHA-256 of its bytes, big-endian.
  static uint64_t key(std::string_view candidate);

  Section section(WebsiteCategory category) const;

  // An IP address in the one form both families share: IPv6's 16 bytes, an IPv4 address as its
  // IPv4-mapped IPv6 form, so a resolver's IPv4 address is recognised however a flow reports it.
  using Address = std::array<uint8_t, 16>;

  // The address an IP literal names: a dotted quad or an IPv6 literal, as the system's inet_pton
  // reads them. A zone after "%" is ignored (the first non-empty piece between "%" signs is read; a
  // text of nothing but "%" signs is read whole). None for anything else.
  static std::optional<Address> address(std::string_view text);

  // More than 60 days from builtAt to now.
  bool stale(const base::Time& now) const;

  int64_t sequence() const { return header_.sequence; }
  const Header& header() const { return header_; }
  const base::Time& builtAt() const { return built_at_; }
  const Bytes& data() const { return data_; }

 private:
  // Per section, the first position of each run of values sharing their top bits. It narrows the
  // bisection to about one cache line, and costs at most half a byte per listed name.
  struct Index {
    unsigned bits = 0;
    std::vector<uint32_t> starts;  // 2^bits + 1 entries
  };
  struct Indexes {
    Index adult;
    Index gambling;
  };

  WebsiteLists(Header header, base::Time built_at, Bytes data, std::shared_ptr<const Indexes> indexes)
      : header_(std::move(header)), built_at_(built_at), data_(std::move(data)), indexes_(std::move(indexes)) {}

  static Index buildIndex(const uint8_t* values, uint64_t count);
  bool search(const Section& section, const Index* index, uint64_t key) const;

  Header header_;
  base::Time built_at_;
  Bytes data_;
  std::shared_ptr<const Indexes> indexes_;
};

}  // namespace tavmin::extension
