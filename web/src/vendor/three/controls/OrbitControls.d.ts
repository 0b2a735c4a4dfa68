// Types of the vendored orbit controls of three.js (untyped).
export const OrbitControls: any;
