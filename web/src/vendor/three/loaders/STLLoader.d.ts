// Types of the vendored STL loader of three.js (untyped).
export const STLLoader: any;
