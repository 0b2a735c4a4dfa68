// Types of the vendored copy of noble-hashes' helpers (built into vendor/noble-hashes/utils.mjs
// from the npm package), as far as the page uses them.
export declare function bytesToHex(bytes: Uint8Array): string;
