// The data of the website tables. Every entry is a host or address its operator publishes for the
// purpose given beside it; when an operator moves a service, change it here and nowhere else. The
// tests hold the counts and kinds per operator.
#include "extension/website_tables.h"

#include <algorithm>
#include <array>

namespace tavmin::extension {

namespace {

// Host names, grouped by what they reach.
constexpr std::array<std::string_view, 22> kBypassNames{
    // Discovery of designated resolvers: a client asks this special-use name for encrypted
    // resolvers of the network it is on.
    "resolver.arpa",
    // Encrypted DNS (over HTTPS and TLS) of public resolvers.
    "cloudflare-dns.com",  // Cloudflare
    "one.one.one.one",
    "dns.google",  // Google
    "dns.google.com",
    "dns.quad9.net",  // Quad9: filtered (two names), unfiltered, client subnet
    "dns9.quad9.net",
    "dns10.quad9.net",
    "dns11.quad9.net",
    "doh.opendns.com",  // OpenDNS, its family service
    "doh.familyshield.opendns.com",
    "dns.adguard-dns.com",  // AdGuard, current and former host
    "dns.adguard.com",
    "dns.mullvad.net",  // Mullvad, current and former host
    "doh.mullvad.net",
    "dns.nextdns.io",         // NextDNS
    "doh.cleanbrowsing.org",  // CleanBrowsing
    "doh.xfinity.com",        // Xfinity
    // Ingress of the platform's private relay.
    "mask.icloud.com",
    "mask-h2.icloud.com",
    "mask-api.icloud.com",
    // The canary domain: a network that answers it tells the browser to keep its own encrypted DNS
    // off, and one that refuses it keeps it off.
    "use-application-dns.net",
};

constexpr std::array<std::string_view, 36> kBypassAddresses{
    // Cloudflare: standard, malware blocking, families.
    "1.1.1.1",
    "1.0.0.1",
    "1.1.1.2",
    "1.0.0.2",
    "1.1.1.3",
    "1.0.0.3",
    "2606:4700:4700::1111",
    "2606:4700:4700::1001",
    "2606:4700:4700::1112",
    "2606:4700:4700::1002",
    "2606:4700:4700::1113",
    "2606:4700:4700::1003",
    // Google.
    "8.8.8.8",
    "8.8.4.4",
    "2001:4860:4860::8888",
    "2001:4860:4860::8844",
    // Quad9: filtered, unfiltered, client subnet.
    "9.9.9.9",
    "149.112.112.112",
    "9.9.9.10",
    "149.112.112.10",
    "9.9.9.11",
    "149.112.112.11",
    "2620:fe::fe",
    "2620:fe::9",
    "2620:fe::10",
    "2620:fe::fe:10",
    "2620:fe::11",
    "2620:fe::fe:11",
    // OpenDNS, its family service.
    "208.67.222.222",
    "208.67.220.220",
    "208.67.222.123",
    "208.67.220.123",
    "2620:119:35::35",
    "2620:119:53::53",
    // AdGuard.
    "94.140.14.14",
    "94.140.15.15",
};

}  // namespace

namespace Bypass {

const TextSet& names() {
  static const TextSet set = [] {
    TextSet out;
    for (std::string_view n : kBypassNames) out.emplace(n);
    return out;
  }();
  return set;
}

std::span<const std::string_view> addresses() { return kBypassAddresses; }

const std::set<WebsiteLists::Address>& addressSet() {
  static const std::set<WebsiteLists::Address> set = [] {
    std::set<WebsiteLists::Address> out;
    for (std::string_view text : kBypassAddresses) {
      if (auto a = WebsiteLists::address(text)) out.insert(*a);
    }
    return out;
  }();
  return set;
}

bool name(std::string_view name) {
  const TextSet& set = names();
  std::string_view candidate = name;
  for (;;) {
    if (set.find(candidate) != set.end()) return true;
    const size_t dot = candidate.find('.');
    if (dot == std::string_view::npos) return false;
    candidate.remove_prefix(dot + 1);
  }
}

}  // namespace Bypass

namespace SafeSearch {

const std::string_view googlePrefix = "www.google.";

const std::string_view googleSuffixes =
    "    com ad ae com.af com.ag al am co.ao com.ar as at com.au az ba com.bd be bf bg com.bh bi bj\n"
    "    com.bn com.bo com.br bs bt co.bw by com.bz ca cd cf cg ch ci co.ck cl cm cn com.co co.cr\n"
    "    com.cu cv com.cy cz de dj dk dm com.do dz com.ec ee com.eg es com.et fi com.fj fm fr ga ge\n"
    "    gg com.gh com.gi gl gm gr com.gt gy com.hk hn hr ht hu co.id ie co.il im co.in iq is it je\n"
    "    com.jm jo co.jp co.ke com.kh ki kg co.kr com.kw kz la com.lb li lk co.ls lt lu lv com.ly\n"
    "    co.ma md me mg mk ml com.mm mn com.mt mu mv mw com.mx com.my co.mz com.na com.ng com.ni ne\n"
    "    nl no com.np nr nu co.nz com.om com.pa com.pe com.pg com.ph com.pk pl pn com.pr ps pt com.py\n"
    "    com.qa ro ru rw com.sa com.sb sc se com.sg sh si sk com.sl sn so sm sr st com.sv td tg co.th\n"
    "    com.tj tl tm tn to com.tr tt com.tw co.tz com.ua co.ug co.uk com.uy co.uz com.vc co.ve co.vi\n"
    "    com.vn vu ws rs co.za co.zm co.zw cat\n";

const std::string_view googleTarget = "forcesafesearch.google.com";

const std::string_view youTubeModerate = "restrictmoderate.youtube.com";
const std::string_view youTubeStrict = "restrict.youtube.com";

const TextSet& googleDomains() {
  static const TextSet set = [] {
    TextSet out;
    std::string_view rest = googleSuffixes;
    constexpr std::string_view kSpace = " \t\r\n";
    for (;;) {
      const size_t start = rest.find_first_not_of(kSpace);
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const size_t end = std::min(rest.find_first_of(kSpace), rest.size());
      out.insert(std::string(googlePrefix) + std::string(rest.substr(0, end)));
      rest.remove_prefix(end);
    }
    return out;
  }();
  return set;
}

const TextMap& searchTargets() {
  static const TextMap map{
      {"www.bing.com", "strict.bing.com"},
      {"edgeservices.bing.com", "strict.bing.com"},
      {"duckduckgo.com", "safe.duckduckgo.com"},
      {"www.duckduckgo.com", "safe.duckduckgo.com"},
      {"start.duckduckgo.com", "safe.duckduckgo.com"},
  };
  return map;
}

const TextSet& youTubeHosts() {
  static const TextSet set{
      "www.youtube.com",          "m.youtube.com", "youtubei.googleapis.com", "youtube.googleapis.com",
      "www.youtube-nocookie.com",
  };
  return set;
}

}  // namespace SafeSearch

}  // namespace tavmin::extension
