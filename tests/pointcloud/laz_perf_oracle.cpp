#include "laz_perf_oracle.h"

#include <unistd.h>

#include <cstdlib>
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

} // namespace

// Installed once per test program.
LazPerf& laz_perf() {
    static LazPerf lp = [] {
        LazPerf p;
        p.node = find_program("node");
        if (p.node.empty()) {
            p.skip_reason = "Node is not installed; the laz-perf cross-check cannot run";
            return p;
        }
        const char* home = std::getenv("HOME");
        const fs::path prefix = fs::path(home && *home ? home : "/tmp") / ".cache" / "tarvik-npm";
        p.module_dir = prefix / "node_modules" / "laz-perf";
        if (!fs::exists(p.module_dir / "lib" / "node" / "index.js")) {
            const fs::path npm = find_program("npm");
            std::string error;
            ScopedHome sandbox; // the process runner logs under the (sandboxed) home
            if (npm.empty() ||
                !run_external_process(npm, {"install", "--prefix", prefix.string(), "laz-perf"}, 300000, &error)) {
                p.skip_reason = "installing the npm package laz-perf failed (no network?): " + error;
                return p;
            }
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
