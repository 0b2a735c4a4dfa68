// Types of the vendored three.js build (built into vendor/three/three.module.js from the npm
// package, which ships no types): the page treats its classes as untyped.
/* eslint-disable @typescript-eslint/no-explicit-any */
export const WebGLRenderer: any;
export const Scene: any;
export const PerspectiveCamera: any;
export const OrthographicCamera: any;
export const Mesh: any;
export const MeshStandardMaterial: any;
export const BufferGeometry: any;
export const BufferAttribute: any;
export const HemisphereLight: any;
export const DirectionalLight: any;
export const Box3: any;
export const Vector3: any;
export const Vector2: any;
export const Matrix4: any;
export const Color: any;
export const Raycaster: any;
export const SphereGeometry: any;
export const MeshBasicMaterial: any;
export const Line: any;
export const LineBasicMaterial: any;
export const LoadingManager: any;
export const DoubleSide: any;
export const MOUSE: any;
