// Prints the Brotli size (quality 11, as the desktop program embeds the page) of each built file.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const dist = resolve(process.argv[2] ?? new URL("../dist", import.meta.url).pathname);

function* files(directory) {
  for (const name of readdirSync(directory).sort()) {
    const path = join(directory, name);
    if (statSync(path).isDirectory()) {
      yield* files(path);
    } else {
      yield path;
    }
  }
}

let raw = 0;
let compressed = 0;
for (const path of files(dist)) {
  const bytes = readFileSync(path);
  const size = brotliCompressSync(bytes, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: 11,
      [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  }).length;
  raw += bytes.length;
  compressed += size;
  console.log(
    `${relative(dist, path).padEnd(32)} ${String(bytes.length).padStart(7)} B -> ${String(size).padStart(6)} B`,
  );
}
console.log(`${"total".padEnd(32)} ${String(raw).padStart(7)} B -> ${String(compressed).padStart(6)} B`);
