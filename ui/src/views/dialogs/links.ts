// What a typed link must be, and the label it gets when none is typed.

export function checkLinkUrl(typed: string): string | null {
  const url = typed.trim();
  if (url === "") return "A link needs a URL.";
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return "That is not a URL. It needs a scheme — try https:// in front of it.";
  }
  const scheme = parsed.protocol.replace(/:$/, "");
  if (scheme !== "http" && scheme !== "https") return `Only http and https links open from here — this one is ${scheme}.`;
  return null;
}

export function defaultLinkLabel(label: string, url: string): string {
  if (label.trim() !== "") return label.trim();
  try {
    return new URL(url.trim()).host;
  } catch {
    return url.trim();
  }
}
