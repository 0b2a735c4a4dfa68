import { test } from "node:test";
import assert from "node:assert/strict";
import { deflateRawSync } from "node:zlib";
import { load } from "./page.mjs";

const { downloadName, zipFiles, exportedPicture } = await load("js/design-export.js");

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

test("an archive's files are read, stored or deflated; one not whole or with a folder is not", async () => {
  const picture = Buffer.from("picture bytes ".repeat(20));
  for (const deflated of [false, true]) {
    const files = await zipFiles(zipOf([["7dac28a8.png", picture, deflated], ["manifest.json", Buffer.from("{}"), deflated]]));
    assert.deepEqual(files.map((f) => f.name), ["7dac28a8.png", "manifest.json"]);
    assert.deepEqual(Buffer.from(files[0].bytes), picture);
    assert.deepEqual(Buffer.from(files[1].bytes).toString(), "{}");
  }
  assert.equal(await zipFiles(zipOf([["folder/", Buffer.alloc(0)]])), null);
  assert.equal(await zipFiles(new Uint8Array(Buffer.from("PK\x03\x04not an archive"))), null);
  const cut = zipOf([["a.png", picture]]);
  assert.equal(await zipFiles(cut.slice(0, cut.length - 22 - 46 - 5).slice()), null);
});

test("a screen's export is its picture when the archive holds one beside its manifest", async () => {
  const picture = Buffer.from("picture bytes");
  const manifest = ["manifest.json", Buffer.from("{}")];
  const cases = [
    // The program's archive of one screen: the picture named by the screen's id, and the manifest.
    [[["7dac28a8-0000-4000-8000-000000000000.png", picture, true], manifest], "png", picture],
    [[["home.svg", picture]], "svg", picture],
    [[["home.svg", picture], manifest], "png", null],
    [[["a.png", picture], ["b.png", picture], manifest], "png", null],
    [[["a.png", picture], ["a.css", picture]], "png", null],
    [[manifest], "png", null],
  ];
  for (const [files, format, want] of cases) {
    const got = await exportedPicture(zipOf(files), format);
    assert.deepEqual(got && Buffer.from(got), want, JSON.stringify(files.map((f) => f[0])));
  }
});
