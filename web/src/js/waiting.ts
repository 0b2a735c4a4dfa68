// The questions waiting for the person: one card per open approval, with its title, the
// whole approval line (it says exactly what will happen) and one button per choice, the
// first being the main one. A button sends its decision; the card goes when the runtime
// says the approval closed.
import { h } from "./dom.js";
import type { Approval, Choice } from "./conversation.js";

export function approvalCard(
  approval: Approval,
  decide: (approval: Approval, choice: Choice) => Promise<void>
): HTMLElement {
  const choices = approval.choices ?? [];
  const card = h("section", {
    class: "approval",
    "data-approval": String(approval.id),
    role: "group",
    "aria-label": approval.title ?? "Approval",
  });
  const where = approval.project?.name ?? (approval.request?.agent as string | undefined) ?? null;
  card.appendChild(
    h(
      "header",
      { class: "approval-head" },
      h("span", { class: "approval-title" }, approval.title ?? "Allow this?"),
      where ? h("span", { class: "approval-where" }, where) : null
    )
  );
  if (approval.line) card.appendChild(h("pre", { class: "approval-line" }, approval.line));
  const buttons = h("div", { class: "approval-choices" });
  const status = h("p", { class: "approval-status tone-error", role: "alert" });
  choices.forEach((choice, i) => {
    const button = h(
      "button",
      {
        type: "button",
        class: `choice${i === 0 ? " primary" : ""}${choice.decision === "deny" ? " deny" : ""}`,
        "data-decision": choice.decision,
        title: choice.hint ?? null,
      },
      h("span", { class: "choice-label" }, choice.label),
      choice.hint ? h("span", { class: "choice-hint" }, choice.hint) : null
    );
    button.addEventListener("click", () => {
      for (const b of buttons.querySelectorAll("button")) b.disabled = true;
      card.classList.add("answering");
      status.textContent = "";
      decide(approval, choice).catch((e: unknown) => {
        for (const b of buttons.querySelectorAll("button")) b.disabled = false;
        card.classList.remove("answering");
        status.textContent = e instanceof Error ? e.message : String(e);
      });
    });
    buttons.appendChild(button);
  });
  card.appendChild(buttons);
  card.appendChild(status);
  return card;
}
