// Types of the vendored copy of noble-hashes' SHA-2 functions (built into
// vendor/noble-hashes/sha2.mjs from the npm package), as far as the page uses them.
export declare const sha256: (message: Uint8Array | string) => Uint8Array;
