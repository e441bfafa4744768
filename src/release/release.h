#pragma once
// Release numbers: year.month.build with an optional beta number, e.g. "2026.12.1-beta.2". The
// self-updater and the command-line tool read them from the release pointer and compare them with
// the running build.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavmin::release {

// Text: "not a release version". A failed Parse wraps it with the quoted input.
const base::Error& ErrNotRelease();

class Version {
 public:
  // The zero version, which Parse answers together with an error.
  Version() = default;

  // -1 when *this is older than w, 0 when equal, +1 when newer. A beta is older than the release
  // it leads up to.
  int Compare(const Version& w) const;

  // Base(), followed by "-beta.N" for a beta.
  std::string String() const;
  // "year.month.build".
  std::string Base() const;
  // "beta" or "stable".
  std::string Channel() const;

  int year() const { return year_; }
  int month() const { return month_; }
  int64_t build() const { return build_; }
  bool beta() const { return beta_; }
  int64_t prerelease() const { return prerelease_; }

 private:
  friend base::Result<Version> Parse(std::string_view text);

  int year_ = 0;
  int month_ = 0;
  int64_t build_ = 0;
  bool beta_ = false;
  int64_t prerelease_ = 0;  // the beta number; 0 when not a beta
};

// Accepts exactly YYYY.M.B or YYYY.M.B-beta.N: a year 2000-2999, a month 1-12, a build of 0 or up
// to nine digits, a beta number of one to nine digits; no leading zeros, nothing around it.
base::Result<Version> Parse(std::string_view text);

}  // namespace tavmin::release
