// Runs in the head, before the first paint, as a classic script: picks the page's colour
// scheme so the page never flashes in the wrong one. The template says the build's default
// ("light", "dark" or "system") in data-theme-default; the page later writes the runtime's
// choice into data-theme-preference. "system" (and anything unknown) follows the system's
// preference, also when it changes while the page is open. The result is data-theme on the
// root element, which the style sheet reads.
(() => {
  const root = document.documentElement;
  const media = window.matchMedia("(prefers-color-scheme: dark)");
  const apply = (): void => {
    const wanted = root.dataset.themePreference ?? root.dataset.themeDefault ?? "system";
    const theme = wanted === "light" || wanted === "dark" ? wanted : media.matches ? "dark" : "light";
    if (root.dataset.theme !== theme) root.dataset.theme = theme;
  };
  apply();
  media.addEventListener("change", apply);
  new MutationObserver(apply).observe(root, { attributes: true, attributeFilter: ["data-theme-preference"] });
})();
