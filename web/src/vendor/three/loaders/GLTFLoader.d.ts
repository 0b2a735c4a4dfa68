// Types of the vendored glTF loader of three.js (untyped).
export const GLTFLoader: any;
