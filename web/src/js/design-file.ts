// The name of a design's file in its project's folder, which Studio derives from the two
// identities so that no title or other text of the person's reaches a file name.

// The SHA-256 of the compact JSON array of the project's and the design's identities, in
// lower-case hexadecimal, then ".vokdesign.json".
export async function designFileName(project: string, id: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(JSON.stringify([project, id])));
  return `${[...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("")}.vokdesign.json`;
}
