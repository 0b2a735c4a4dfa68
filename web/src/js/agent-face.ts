// An agent's face as the team's views draw it: the picture of its pet, or of the face its name
// picks when it wears none, loaded only once it is drawn. The picture says nothing a screen
// reader needs: the agent's name stands beside it.
import { h } from "./dom.js";
import { faceOf, facePicture } from "./orchestration.js";

export function agentFace(name: string, look?: string | null): HTMLImageElement {
  const face = faceOf(name, look);
  return h("img", {
    class: `agent-face ${face.kind}-${face.name}`,
    src: facePicture(face),
    alt: "",
    "aria-hidden": "true",
    draggable: "false",
    "data-face": face.name,
  });
}
