#pragma once
// The fixed tables the website rules consult: the resolvers and relays through which names could
// be resolved or reached outside the filter's view (`Bypass`), and the search and video hosts with
// the restricted hosts they can be pointed at (`SafeSearch`). The data itself lives in
// website_tables.cpp, one file to review and keep current. The sets are built on first use from
// any thread and never change afterwards.

#include <cstddef>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "extension/website_lists.h"

namespace tavmin::extension {

// Lets a set or map of owned texts be searched with a string_view, without building a string.
// Deliberately not noexcept: the standard library then keeps each entry's hash beside it, so a
// look-up that misses (nearly every one) compares hashes and never reads the stored texts.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
using TextMap = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

namespace Bypass {

// The 22 host names of services that resolve or relay names where the filter cannot see them:
// the special-use name of resolver discovery, the encrypted-DNS hosts of public resolvers, the
// private relay's ingress hosts and the canary domain that turns a browser's own encrypted DNS off.
const TextSet& names();

// The 36 service addresses of public DNS resolvers (20 IPv4, 16 IPv6), as literals.
std::span<const std::string_view> addresses();

// WebsiteLists::address of each entry of addresses().
const std::set<WebsiteLists::Address>& addressSet();

// Whether the normalised name is a bypass name or lies below one: the whole name, then each parent
// domain down to the last label, each looked up once.
bool name(std::string_view name);

}  // namespace Bypass

namespace SafeSearch {

// "www.google.": the beginning of every host in googleDomains().
extern const std::string_view googlePrefix;

// The 187 domain suffixes under which the search engine serves its www host, separated by white
// space: com, cat, 105 country codes, 24 co.xx and 56 com.xx forms.
extern const std::string_view googleSuffixes;

// googlePrefix followed by each suffix.
const TextSet& googleDomains();

// The enforced safe-search host every name of googleDomains() is pointed at.
extern const std::string_view googleTarget;

// Other search hosts, each to its strict or safe search host.
const TextMap& searchTargets();

// The video site's web, mobile, API and no-cookie player hosts.
const TextSet& youTubeHosts();

// The video site's restricted-mode hosts, moderate and strict.
extern const std::string_view youTubeModerate;
extern const std::string_view youTubeStrict;

}  // namespace SafeSearch

}  // namespace tavmin::extension
