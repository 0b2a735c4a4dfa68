// The vendored MapLibre GL JS worker module: loaded for its effect (it answers the map's
// messages in the worker that imports it).
export {};
