// The cost of deflating a changed package member: the engine's deflate_raw against zlib at
// level 6 on the sheet of a 200 000-cell workbook (its XML as the copy writes it). The ratio
// counter is the engine's time over zlib's; the sizes are the compressed bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>

#include "anonymizer/core/package/zipcopy.hpp"
#include "register_xlsx.hpp"

namespace {

const std::string& sheet_xml() {
  static const std::string xml = [] {
    const std::string package = bench_support::register_xlsx(200000);
    for (const anonymizer::ZipEntry& entry : anonymizer::read_zip_entries(package)) {
      if (entry.name == "xl/worksheets/sheet1.xml")
        return anonymizer::member_content(entry, package);
    }
    return std::string();
  }();
  return xml;
}

std::string zlib_level6(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void BM_DeflateMember(benchmark::State& state) {
  const std::string& xml = sheet_xml();
  size_t size = 0;
  for (auto _ : state)
    size = anonymizer::deflate_raw(xml).size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
  state.counters["compressed_MB"] = static_cast<double>(size) / (1024 * 1024);
}
BENCHMARK(BM_DeflateMember)->Unit(benchmark::kMillisecond);

void BM_ZlibLevel6(benchmark::State& state) {
  const std::string& xml = sheet_xml();
  size_t size = 0;
  for (auto _ : state)
    size = zlib_level6(xml).size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
  state.counters["compressed_MB"] = static_cast<double>(size) / (1024 * 1024);
}
BENCHMARK(BM_ZlibLevel6)->Unit(benchmark::kMillisecond);

}  // namespace
