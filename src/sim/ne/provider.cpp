/*
 * Renders hosts and verdicts as text and forwards a filter provider's requests to the system
 * attached to it. The text functions read only their own object. The two provider calls go through
 * system_, which must be set before either is used, and pass the provider itself along so that the
 * system knows which one is asking.
 */
#include "sim/ne/provider.h"

#include <arpa/inet.h>

#include <cassert>
#include <utility>

namespace tavmin::sim::ne {

std::optional<std::string> Host::text() const {
  switch (kind) {
    case Kind::kName:
      return value;
    case Kind::kIPv4:
    case Kind::kIPv6: {
      const bool v4 = kind == Kind::kIPv4;
      // inet_ntop takes no input length and reads 4 or 16 bytes by family, so a shorter value has
      // to be turned away first.
      if (value.size() != (v4 ? 4u : 16u)) return std::nullopt;
      char buf[INET6_ADDRSTRLEN] = {};
      if (::inet_ntop(v4 ? AF_INET : AF_INET6, value.data(), buf, sizeof buf) == nullptr) return std::nullopt;
      return std::string(buf);
    }
    case Kind::kOther:
      break;
  }
  return std::nullopt;
}

NewFlowVerdict NewFlowVerdict::filterData(bool filterInbound, uint64_t peekInboundBytes, bool filterOutbound,
                                          uint64_t peekOutboundBytes) {
  NewFlowVerdict v(Kind::kFilterData);
  v.filter_in_ = filterInbound;
  v.peek_in_ = peekInboundBytes;
  v.filter_out_ = filterOutbound;
  v.peek_out_ = peekOutboundBytes;
  return v;
}

std::string NewFlowVerdict::text() const {
  switch (kind_) {
    case Kind::kAllow:
      return "allow";
    case Kind::kDrop:
      return "drop";
    case Kind::kFilterData:
      break;
  }
  // Both peek counts are printed even for a direction that is not filtered: filterData(true, 1024,
  // false, 0) gives "filterData(in 1024, no out 0)".
  return "filterData(" + std::string(filter_in_ ? "in " : "no in ") + std::to_string(peek_in_) +
         (filter_out_ ? ", out " : ", no out ") + std::to_string(peek_out_) + ")";
}

std::string DataVerdict::text() const {
  switch (kind_) {
    case Kind::kAllow:
      return "allow";
    case Kind::kDrop:
      return "drop";
    case Kind::kPassPeek:
      break;
  }
  return "passPeek(" + std::to_string(pass_) + ", " + std::to_string(peek_) + ")";
}

void FilterDataProvider::applySettings(std::optional<FilterSettings> settings, ErrorCompletion completionHandler) {
  // Only the system calls a provider, and it attaches itself first.
  assert(system_ != nullptr);
  system_->applySettings(*this, std::move(settings), std::move(completionHandler));
}

void FilterDataProvider::updateFlow(const FlowRef& flow, DataVerdict verdict, FlowDirection direction) {
  assert(system_ != nullptr);
  system_->updateFlow(*this, flow, verdict, direction);
}

}  // namespace tavmin::sim::ne
