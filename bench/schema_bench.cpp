// Validation of a 1 MiB array of objects against a schema with $ref, patterns and formats: every
// controller reply goes through this after the strict decode, so both are measured on the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "schema/schema.h"
#include "strictjson/reader.h"

#ifdef TAVMIN_BENCH_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/schema.h>
#endif

namespace {

using tavmin::schema::Document;

// Builds one batch of items that fit the schema, then times schema validation, strict decoding and
// schema compilation. The batch text, its decoded value and the compiled schema sit in one shared
// fixture, which proves the batch valid before a measurement can use it. The compile benchmark
// needs only this schema text and does not touch the fixture. An optional build adds RapidJSON
// over the same text. The schema's root holds nothing but definitions, so validation has to start
// from the one named Batch.
constexpr std::string_view kSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "https://contracts.example.invalid/contracts/bench.schema.json",
  "$defs": {
    "ID": {"type": "string", "format": "uuid",
           "pattern": "^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"},
    "Instant": {"type": "string", "format": "date-time", "pattern": "Z$"},
    "Domain": {"type": "string", "minLength": 3, "maxLength": 253,
      "pattern": "^(?:\\*\\.)?(?=.{1,253}$)(?![0-9]+(?:\\.[0-9]+){3}$)(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\\.)+[a-z](?:[a-z0-9-]{0,61}[a-z0-9])?$"},
    "Kind": {"enum": ["usage", "detection", "lease", "status"]},
    "Item": {
      "type": "object",
      "properties": {
        "id": {"$ref": "#/$defs/ID"},
        "at": {"$ref": "#/$defs/Instant"},
        "day": {"type": "string", "format": "date"},
        "kind": {"$ref": "#/$defs/Kind"},
        "seconds": {"type": "integer", "minimum": 0, "maximum": 86400},
        "domains": {"type": "array", "items": {"$ref": "#/$defs/Domain"}, "uniqueItems": true, "maxItems": 32},
        "note": {"type": ["string", "null"], "maxLength": 256, "description": "free text"},
        "contact": {"type": ["string", "null"], "format": "email", "maxLength": 254},
        "help": {"type": "string", "format": "uri", "pattern": "^https://"}
      },
      "required": ["id", "at", "day", "kind", "seconds", "domains", "note"],
      "additionalProperties": false
    },
    "Batch": {"type": "array", "items": {"$ref": "#/$defs/Item"}}
  }
})";

// Appends whole items until the next would pass target_bytes, so the result is complete JSON of at
// most that size for a target of at least 2; a target too small for one item gives "[]".
std::string MakeBatch(size_t target_bytes) {
  std::string out = "[";
  char buf[512];
  for (size_t i = 0;; ++i) {
    int n = std::snprintf(buf, sizeof buf,
                  R"(%s{"id":"01890a5d-ac96-7%03zx-bcce-b3020%07zx","at":"2026-12-16T06:%02zu:%02zu.123456789Z",)"
                  R"("day":"2026-12-16","kind":"usage","seconds":%zu,"domains":["example.com","*.cdn%zu.example.net",)"
                  R"("video.example.org"],"note":%s,"contact":"parent%zu@example.com","help":"https://help.example.com/a?b=%zu"})",
                  i ? "," : "", i % 4096, i, i / 60 % 60, i % 60, i % 86400, i, i % 3 ? "null" : R"("a note \u00e9")", i,
                  i);
    // The extra 1 keeps room for the closing bracket. The check comes before the append, so an
    // item that does not fit is dropped whole.
    if (out.size() + static_cast<size_t>(n) + 1 > target_bytes) break;
    out += buf;
  }
  out += "]";
  return out;
}

struct Fixture {
  std::shared_ptr<const Document> doc;
  std::string bytes;
  tavmin::strictjson::Value value;

  // Each failed step aborts, since a time taken on a refused schema or batch would mean nothing.
  Fixture() {
    auto schema = tavmin::strictjson::Decode(kSchema);
    if (!schema.ok()) std::abort();
    auto compiled = Document::Compile(*schema);
    if (!compiled.ok()) {
      std::fprintf(stderr, "bench schema: %s\n", compiled.error().Message().c_str());
      std::abort();
    }
    doc = *compiled;
    bytes = MakeBatch(1 << 20);  // the reader's bound
    auto v = tavmin::strictjson::Decode(bytes);
    if (!v.ok()) {
      std::fprintf(stderr, "bench batch: %s\n", v.error().Message().c_str());
      std::abort();
    }
    value = std::move(*v);
    // An empty explanation means valid. Checking here lets BM_Validate time Valid without looking
    // at its answers.
    if (std::string why = doc->Find("Batch")->Explain(value); !why.empty()) {
      std::fprintf(stderr, "bench batch is invalid: %s\n", why.c_str());
      std::abort();
    }
  }
};

// Built on the first call and then shared. Benchmarks call it before their timing loop, so the
// setup is not measured.
const Fixture& Data() {
  static const Fixture f;
  return f;
}

void BM_Validate(benchmark::State& state) {
  const Fixture& f = Data();
  const auto* batch = f.doc->Find("Batch");
  for (auto _ : state) benchmark::DoNotOptimize(batch->Valid(f.value));
  // Validation walks the decoded value, not the text; counting the text's size makes its rate
  // comparable with the decode's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond);

// For scale: the strict decode that precedes every validation.
void BM_StrictDecode(benchmark::State& state) {
  const Fixture& f = Data();
  // Each pass also pays for destroying the result it has just built.
  for (auto _ : state) benchmark::DoNotOptimize(tavmin::strictjson::Decode(f.bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}
BENCHMARK(BM_StrictDecode)->Unit(benchmark::kMillisecond);

void BM_CompileSchema(benchmark::State& state) {
  // Decoded once outside the loop, so only compilation is timed.
  auto schema = tavmin::strictjson::Decode(kSchema);
  for (auto _ : state) benchmark::DoNotOptimize(Document::Compile(*schema));
}
BENCHMARK(BM_CompileSchema)->Unit(benchmark::kMicrosecond);

#ifdef TAVMIN_BENCH_RAPIDJSON
// A well-known validator on the same bytes, for scale. It speaks draft 4 only, so the schema is the
// same one in draft-4 words: no 2020-12 keywords, plain groups in the patterns (its engine has no
// "(?:"), the host-name length rule dropped, formats not checked (it ignores them). Its regular
// expressions slow down badly on bounded repeats such as {0,61}, so it also runs with a plain
// character-class stand-in for the host-name pattern (argument 0).
constexpr std::string_view kDraft4Schema = R"({
  "definitions": {
    "ID": {"type": "string", "pattern": "^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"},
    "Instant": {"type": "string", "pattern": "Z$"},
    "Domain": {"type": "string", "minLength": 3, "maxLength": 253,
      "pattern": "HOST_PATTERN"},
    "Kind": {"enum": ["usage", "detection", "lease", "status"]},
    "Item": {
      "type": "object",
      "properties": {
        "id": {"$ref": "#/definitions/ID"},
        "at": {"$ref": "#/definitions/Instant"},
        "day": {"type": "string"},
        "kind": {"$ref": "#/definitions/Kind"},
        "seconds": {"type": "integer", "minimum": 0, "maximum": 86400},
        "domains": {"type": "array", "items": {"$ref": "#/definitions/Domain"}, "uniqueItems": true, "maxItems": 32},
        "note": {"type": ["string", "null"], "maxLength": 256},
        "contact": {"type": ["string", "null"], "maxLength": 254},
        "help": {"type": "string", "pattern": "^https://"}
      },
      "required": ["id", "at", "day", "kind", "seconds", "domains", "note"],
      "additionalProperties": false
    }
  },
  "type": "array",
  "items": {"$ref": "#/definitions/Item"}
})";

void BM_RapidJsonValidate(benchmark::State& state) {
  const Fixture& f = Data();
  std::string schema_text(kDraft4Schema);
  // 12 is the length of the placeholder, which must be replaced before the parse. Backslashes stay
  // doubled in the raw literal because the JSON parser still halves them.
  schema_text.replace(schema_text.find("HOST_PATTERN"), 12,
                      state.range(0) ? R"(^(\\*\\.)?([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\\.)+[a-z]([a-z0-9-]{0,61}[a-z0-9])?$)"
                                     : "^[a-z0-9.*-]+$");
  rapidjson::Document schema_json;
  schema_json.Parse(schema_text.data(), schema_text.size());
  rapidjson::Document value;
  value.Parse(f.bytes.data(), f.bytes.size());
  if (schema_json.HasParseError() || value.HasParseError()) std::abort();
  const rapidjson::SchemaDocument schema(schema_json);
  {
    // An untimed trial, so that the timed passes are known to accept the batch.
    rapidjson::SchemaValidator validator(schema);
    if (!value.Accept(validator)) {
      std::fprintf(stderr, "the comparison validator refuses the batch\n");
      std::abort();
    }
  }
  for (auto _ : state) {
    // A validator keeps the state of its last run, so each pass makes a new one and its
    // construction counts in the time.
    rapidjson::SchemaValidator validator(schema);
    benchmark::DoNotOptimize(value.Accept(validator));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}
BENCHMARK(BM_RapidJsonValidate)->ArgName("host_pattern")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
