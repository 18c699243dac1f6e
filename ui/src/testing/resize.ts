// jsdom has no layout: a resize observer the tests fire by hand, after setting the sizes they want.
type Callback = (entries: unknown[], observer: unknown) => void;

const live = new Set<FakeResizeObserver>();

export class FakeResizeObserver {
  private readonly targets = new Set<Element>();
  constructor(private readonly callback: Callback) {}
  observe(target: Element): void {
    this.targets.add(target);
    live.add(this);
  }
  unobserve(target: Element): void {
    this.targets.delete(target);
  }
  disconnect(): void {
    this.targets.clear();
    live.delete(this);
  }
  fire(): void {
    if (this.targets.size > 0) this.callback([...this.targets].map((target) => ({ target })), this);
  }
}

/** Tells every observer that its elements changed size. */
export function resizeAll(): void {
  for (const observer of [...live]) observer.fire();
}

export function installResizeObserver(): void {
  (globalThis as { ResizeObserver?: unknown }).ResizeObserver = FakeResizeObserver;
}
