// The links the page may open: one rule for the page and the window's command bridge. An
// answer's link keeps its address only when its scheme is one of LINK_SCHEMES, and the bridge
// opens outside the program only addresses of these schemes (the window's tests read this
// list from the built page and hold the bridge to it), so a link works in the window exactly
// when it works in a browser.
export const LINK_SCHEMES = ["http", "https"];

// Whether `href` is an absolute address of one of LINK_SCHEMES (the scheme in any case).
export function opensOutside(href: string): boolean {
  const scheme = /^([A-Za-z][A-Za-z0-9+.-]*):/.exec(href);
  return scheme !== null && LINK_SCHEMES.includes(scheme[1].toLowerCase());
}
