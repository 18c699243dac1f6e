// One predicate decides every platform-keyed behaviour: the Windows branch is taken when the user
// agent names Windows, and inside our own Linux window, which has no native frame either (Ctrl as
// the primary modifier, the page's own window controls, no title-bar inset, "\r" as Enter).
export function usesWindowsBranch(userAgent: string, shellPlatform: string | null): boolean {
  return /windows/i.test(userAgent) || shellPlatform === "linux";
}
