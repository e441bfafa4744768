#pragma once
// The PEM reader shared by the controller transport and pairing. Every block is read in order;
// text before, between and after blocks is skipped (a pasted explanation, a bundle's comment on
// each certificate), but text other than whitespace after the first block is reported as residue
// for the caller to refuse or ignore. A block that does not read ends the reading as residue. A
// block may open with "Name: value" header lines (an encrypted key's, say): such a block is
// residue unless the caller asks for it, flagged, to skip it and read on.

#include <string>
#include <string_view>
#include <vector>

namespace tavmin::core {

struct PemBlock {
  std::string type;   // the label, e.g. "CERTIFICATE"
  std::string bytes;  // the decoded contents (DER)
  bool headers = false;  // header lines preceded the contents
};

struct PemBlocks {
  std::vector<PemBlock> blocks;
  // Something other than whitespace or a well-formed block followed the first block; blocks
  // holds every block read, up to a block that did not read.
  bool residue = false;
};

PemBlocks ReadPemBlocks(std::string_view text, bool keep_headers = false);

}  // namespace tavmin::core
