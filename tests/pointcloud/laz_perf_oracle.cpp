#include "laz_perf_oracle.h"

#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <system_error>

#include "runtime/process.h"

namespace tarvik::test {

namespace fs = std::filesystem;

namespace {

fs::path find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty()) {
            const fs::path candidate = fs::path(dir) / name;
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return {};
}

const char* kDecodeScript = R"JS(
const [moduleDir, input, output] = process.argv.slice(2);
const { createLazPerf } = require(moduleDir + '/lib/node/index.js');
const fs = require('fs');
const crypto = require('crypto');
(async () => {
  const LazPerf = await createLazPerf();
  const file = fs.readFileSync(input);
  const ptr = LazPerf._malloc(file.length);
  LazPerf.HEAPU8.set(file, ptr);
  const laszip = new LazPerf.LASZip();
  laszip.open(ptr, file.length);
  const n = laszip.getCount(), len = laszip.getPointLength();
  const dp = LazPerf._malloc(len);
  const h = crypto.createHash('md5');
  for (let i = 0; i < n; i++) { laszip.getPoint(dp); h.update(LazPerf.HEAPU8.subarray(dp, dp + len)); }
  fs.writeFileSync(output, `${n} ${h.digest('hex')}\n`);
})().catch(e => { console.error(String(e)); process.exit(1); });
)JS";

// The "version" of an npm package.json; empty when it cannot be read.
std::string package_version(const fs::path& package_json) {
    std::error_code ec;
    if (!fs::is_regular_file(package_json, ec))
        return {};
    static const std::regex version(R"re("version"\s*:\s*"([^"]*)")re");
    const std::string text = read_text_file(package_json);
    std::smatch m;
    return std::regex_search(text, m, version) ? m[1].str() : std::string();
}

} // namespace

// Found once per test program; the tests never install it themselves.
LazPerf& laz_perf() {
    static LazPerf lp = [] {
        LazPerf p;
        p.node = find_program("node");
        if (p.node.empty()) {
            p.skip_reason = "Node is not installed; the laz-perf cross-check cannot run";
            return p;
        }
        const char* home = std::getenv("HOME");
        const fs::path cache = fs::path(home && *home ? home : "/tmp") / ".cache" / "tarvik-npm";
        p.module_dir = cache / "node_modules" / "laz-perf";
        std::error_code ec;
        p.required = fs::exists(cache / "installed-by-install-deps", ec);
        const std::string pinned = TARVIK_LAZ_PERF_VERSION;
        const std::string found = package_version(p.module_dir / "package.json");
        std::string fault;
        if (found.empty())
            fault = "laz-perf is not installed in " + cache.string();
        else if (found != pinned)
            fault = "laz-perf " + found + " is installed in " + cache.string() + ", not the pinned " + pinned;
        else if (!fs::is_regular_file(p.module_dir / "lib" / "node" / "index.js", ec))
            fault = "laz-perf " + found + " in " + cache.string() + " has no lib/node/index.js";
        if (!fault.empty()) {
            p.skip_reason = fault + (p.required ? "; scripts/install-deps.sh ran, so the decoder should be there"
                                                : "; scripts/install-deps.sh installs laz-perf " + pinned);
            return p;
        }
        write_text_file(*p.scratch / "decode.js", kDecodeScript);
        return p;
    }();
    return lp;
}

// "<count> <md5>" of the records laz-perf decodes from the file.
bool laz_perf_digest(const fs::path& laz, std::string& line, std::string* error) {
    LazPerf& p = laz_perf();
    const fs::path out = *p.scratch / "digest.txt";
    fs::remove(out);
    ScopedHome sandbox;
    if (!run_external_process(p.node, {(*p.scratch / "decode.js").string(), p.module_dir.string(), laz.string(), out.string()},
                                      120000, error))
        return false;
    line = read_text_file(out);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return true;
}

} // namespace tarvik::test
