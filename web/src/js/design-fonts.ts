// Design Studio's fonts, which the canvas draws with and the exports embed, in order: family,
// file under "fonts/", weights, and the SHA-256 of the file the page serves (the build refuses a
// file that differs).
export const BUNDLED_FONTS: readonly { family: string; file: string; weights: [number, number]; sha256: string }[] = Object.freeze([
  { family: "Inter", file: "inter", weights: [100, 900], sha256: "3100e775e8616cd2611beecfa23a4263d7037586789b43f035236a2e6fbd4c62" },
  { family: "Manrope", file: "manrope", weights: [200, 800], sha256: "a30ddcd349703aff7464c34bef3fffdff405ee50c113440d7c8693c02d210972" },
  { family: "Geist Mono", file: "geistmono", weights: [100, 900], sha256: "684ad5b531f81d43c1e8c7038262d5db7cdc1f68006e04d6c7769efa8d33c8cc" },
  { family: "DM Sans", file: "dmsans", weights: [100, 1000], sha256: "9fea608a947e67020c33cad9a6fe3d60c54119dfb8cff87768a8117a15ed7543" },
  { family: "Lora", file: "lora", weights: [400, 700], sha256: "ddb8c66035104e233fc024669183aad3738b6daa16deee2ebb1241bd0f98ace1" },
  { family: "Space Grotesk", file: "spacegrotesk", weights: [300, 700], sha256: "0640890476fc1198ab4de571fb658de443c4d85b66466ec09534a8737ab1ce9d" },
  { family: "Outfit", file: "outfit", weights: [100, 900], sha256: "6c18d579fd87c3776be068b762cbc83fde3acb543d49eabd3ade842eb987e887" },
  { family: "Playfair Display", file: "playfairdisplay", weights: [400, 900], sha256: "e0c764a8e9e1cce92163c55bac4b2ad6cd4cf8c696ce2289ab5c41565e65b7e2" },
  { family: "Work Sans", file: "worksans", weights: [100, 900], sha256: "1dd49afc07fb2231b2ff686cbf007725fb2742271bb1f28ebd98f22a0d817343" },
  { family: "DM Mono", file: "dmmono", weights: [400, 400], sha256: "e1896b13b2b1bb112fac2f9571bd6c40e118746e77a4511edbf43fbb41bf3e1e" },
  { family: "Bitter", file: "bitter", weights: [100, 900], sha256: "0efe0fbe6068354f3fad5a88bf31384051206652468eaa22232119354e7ea423" },
  { family: "Archivo", file: "archivo", weights: [100, 900], sha256: "8f704806dbedeaaeca334b11ec348bc3ac3a439d6431544b3afb54f534ee4967" },
]);
