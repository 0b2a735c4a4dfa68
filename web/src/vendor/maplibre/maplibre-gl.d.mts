// Types of the vendored MapLibre GL JS module (vendor/maplibre/maplibre-gl.mjs, copied from the
// npm package): the map view uses a few of its names and treats the map as untyped.
/* eslint-disable @typescript-eslint/no-explicit-any */
export const Map: any;
export function setWorkerUrl(url: string): void;
export function setWorkerCount(count: number): void;
