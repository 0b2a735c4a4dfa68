import { test } from "node:test";
import assert from "node:assert/strict";
import { deflateRawSync } from "node:zlib";
import { load } from "./page.mjs";

const { downloadName, onlyFile } = await load("js/design-export.js");

test("a download is named after the design and screen, in characters every file system takes", () => {
  const cases = [
    [["Landing page", "Home"], "Landing page · Home"],
    [["Q3 / Q4: plan?", "A*B"], "Q3 - Q4- plan- · A-B"],
    [["  spaced\tout  "], "spaced out"],
    [["", ""], "Design"],
    [["..."], "Design"],
    [["x".repeat(100)], "x".repeat(80)],
  ];
  for (const [names, name] of cases) assert.equal(downloadName(...names), name, JSON.stringify(names));
});

// A ZIP archive of [name, bytes, deflated] entries.
function zipOf(files) {
  const parts = [];
  const dir = [];
  let offset = 0;
  for (const [name, data, deflated] of files) {
    const n = Buffer.from(name);
    const packed = deflated ? deflateRawSync(data) : data;
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(deflated ? 8 : 0, 8);
    local.writeUInt32LE(packed.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(n.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(deflated ? 8 : 0, 10);
    central.writeUInt32LE(packed.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(n.length, 28);
    central.writeUInt32LE(offset, 42);
    parts.push(local, n, packed);
    dir.push(central, n);
    offset += 30 + n.length + packed.length;
  }
  const d = Buffer.concat(dir);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(files.length, 8);
  end.writeUInt16LE(files.length, 10);
  end.writeUInt32LE(d.length, 12);
  end.writeUInt32LE(offset, 16);
  return new Uint8Array(Buffer.concat([...parts, d, end]));
}

test("the one file of an archive is read, stored or deflated; any other archive is not", async () => {
  const picture = Buffer.from("picture bytes ".repeat(20));
  for (const deflated of [false, true]) {
    const one = await onlyFile(zipOf([["7dac28a8.png", picture, deflated]]));
    assert.equal(one.name, "7dac28a8.png");
    assert.deepEqual(Buffer.from(one.bytes), picture);
  }
  assert.equal(await onlyFile(zipOf([["a.png", picture], ["b.png", picture]])), null);
  assert.equal(await onlyFile(zipOf([["folder/", Buffer.alloc(0)]])), null);
  assert.equal(await onlyFile(new Uint8Array(Buffer.from("PK\x03\x04not an archive"))), null);
  // The picture beside its manifest, when the manifest does not count; nothing else.
  const manifest = Buffer.from('{"format": "png"}');
  const beside = await onlyFile(zipOf([["s1.png", picture, true], ["manifest.json", manifest]]), ["manifest.json"]);
  assert.equal(beside.name, "s1.png");
  assert.deepEqual(Buffer.from(beside.bytes), picture);
  assert.equal(await onlyFile(zipOf([["s1.png", picture], ["manifest.json", manifest]])), null);
  assert.equal(await onlyFile(zipOf([["s1.svg", picture], ["licenses/OFL.txt", picture], ["manifest.json", manifest]]), ["manifest.json"]), null);
  assert.equal(await onlyFile(zipOf([["manifest.json", manifest]]), ["manifest.json"]), null);
  const cut = zipOf([["a.png", picture]]);
  assert.equal(await onlyFile(cut.slice(0, cut.length - 22 - 46 - 5).slice()), null);
});
