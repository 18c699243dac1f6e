// Turns optimistic edits into serial "save_config_snapshot" calls. Each save names the epoch and
// revision it builds on; the back end refuses one that would overwrite a change made elsewhere.
// Revisions are 64-bit counters sent as decimal text and compared as big integers, never as
// floating-point numbers.
import { errorText } from "../bridge/commands";
import { newId } from "./definitions";
import type { ConfigChanged, ConfigSnapshot, SaveReply, SaveRequest, UiConfig } from "./types";

export const CONFLICT_TEXT =
  "Configuration changed in Quorvane. Your unsaved draft is retained. Review the saved state, then reapply your intended change; automatic retry is blocked.";
export const SAVE_FAILED_TEXT =
  "Configuration could not be saved. Your draft is retained. Retry after resolving the save error.";
export const RELOAD_FAILED_TEXT =
  "Could not reload the saved configuration. Restart Quorvane before saving again.";
export const FLUSH_CONFLICT_TEXT = "Review the configuration conflict before saving.";
export const FLUSH_FAILED_TEXT = "Configuration could not be saved.";

const CONFLICT_CODES = ["state-changed", "config-external-change", "outcome-unknown"];

/** a > b for revision texts, exactly, whatever their size. */
export function revisionAbove(a: string, b: string): boolean {
  return BigInt(a) > BigInt(b);
}

export interface SaveQueueHooks {
  save(request: SaveRequest): Promise<SaveReply>;
  /** Shows the text with the draft the queue retains, and reloads the saved configuration. */
  rejected(text: string, draft: UiConfig | null): void;
  /** Puts a saved snapshot into the store (used after a retried save succeeded). */
  apply(snapshot: ConfigSnapshot): void;
}

interface Queued {
  request: SaveRequest;
  retry: boolean;
}

export class ConfigSaveQueue {
  pending = 0;
  failed = false;
  conflict = false;
  draft: UiConfig | null = null;
  private current: ConfigSnapshot | null = null;
  private tail: Promise<void> = Promise.resolve();
  private previous: string | null = null;
  private acknowledged = new Map<string, string>();
  private ownIds = new Set<string>();
  private foreign = 0;
  private cancelled = 0;
  private latest: SaveRequest | null = null;
  /** `cancelled` as it was when the newest request was queued. */
  private newestCancelled = 0;

  constructor(private readonly hooks: SaveQueueHooks) {}

  get snapshot(): ConfigSnapshot | null {
    return this.current;
  }

  /** True while a save that will still be sent, or is in flight, is queued: the file is about to
   * change, so a snapshot read now may be older than the store's edits. */
  get saving(): boolean {
    return this.pending > 0 && this.newestCancelled === this.cancelled;
  }

  /** Resolves once no save is queued or in flight. */
  async idle(): Promise<void> {
    while (this.pending > 0) await this.tail;
  }

  seed(snapshot: ConfigSnapshot): void {
    const held = this.current;
    if (held && held.store_epoch === snapshot.store_epoch && revisionAbove(held.revision, snapshot.revision)) return;
    this.current = { config: snapshot.config, store_epoch: snapshot.store_epoch, revision: snapshot.revision };
  }

  enqueue(config: UiConfig): void {
    this.push(config, false);
  }

  private push(config: UiConfig, retry: boolean): void {
    this.draft = config;
    const current = this.current;
    if (!current || this.conflict) {
      this.rejectAsConflict();
      return;
    }
    const request: SaveRequest = {
      config,
      store_epoch: current.store_epoch,
      expected_revision: current.revision,
      ui_write_id: newId(),
    };
    const predecessor = this.previous;
    const foreignAtQueue = this.foreign;
    const cancelledAtQueue = this.cancelled;

    this.previous = request.ui_write_id;
    this.newestCancelled = cancelledAtQueue;
    this.ownIds.add(request.ui_write_id);
    this.pending += 1;
    const step = () => this.run({ request, retry }, predecessor, foreignAtQueue, cancelledAtQueue);
    this.tail = this.tail.then(step, step).finally(() => this.settle());
  }

  private async run(queued: Queued, predecessor: string | null, foreignAtQueue: number, cancelledAtQueue: number) {
    const { request } = queued;
    if (this.cancelled !== cancelledAtQueue || this.conflict) return;
    const noForeign = () => this.foreign === foreignAtQueue;
    if (noForeign() && predecessor !== null && this.acknowledged.has(predecessor)) {
      request.expected_revision = this.acknowledged.get(predecessor)!;
    }
    this.latest = request;
    try {
      const reply = await this.hooks.save(request);
      this.acknowledged.set(request.ui_write_id, reply.revision);
      if (noForeign() && !this.conflict) {
        this.seed(reply);
        this.failed = false;
        // A retry succeeds after the failure's reload replaced the store: show what the file holds,
        // unless an edit was queued after the retry; the store already holds that edit, and its
        // own save carries it to the file.
        if (queued.retry && this.previous === request.ui_write_id) this.hooks.apply(this.current!);
      }
    } catch (error) {
      const text = errorText(error);
      if (CONFLICT_CODES.some((code) => text.includes(code))) {
        this.rejectAsConflict();
      } else {
        this.failed = true;
        this.hooks.rejected(SAVE_FAILED_TEXT, this.draft);
      }
      this.cancelled += 1;
    }
  }

  private settle(): void {
    this.pending -= 1;
    if (this.pending > 0) return;
    this.previous = null;
    this.acknowledged.clear();
    this.ownIds.clear();
    if (!this.failed) this.draft = null;
  }

  private rejectAsConflict(): void {
    this.cancelled += 1;
    this.failed = true;
    this.conflict = true;
    this.hooks.rejected(CONFLICT_TEXT, this.draft);
  }

  /** True when the "config-changed" payload is a foreign change that must be reloaded. */
  event(payload: ConfigChanged): boolean {
    if (payload.origin === "ui" && payload.ui_write_id !== null && this.ownIds.has(payload.ui_write_id)) return false;
    const current = this.current;
    if (current && current.store_epoch === payload.store_epoch && !revisionAbove(payload.revision, current.revision)) {
      return false;
    }
    this.foreign += 1;
    if (this.pending > 0 || this.failed) this.rejectAsConflict();
    return true;
  }

  async flush(retry: boolean): Promise<void> {
    await this.tail;
    const latest = this.latest;
    const current = this.current;
    if (
      this.failed &&
      retry &&
      !this.conflict &&
      latest &&
      current &&
      current.store_epoch === latest.store_epoch &&
      current.revision === latest.expected_revision
    ) {
      this.push(latest.config, true);
      await this.tail;
    }
    if (this.failed) throw this.conflict ? FLUSH_CONFLICT_TEXT : FLUSH_FAILED_TEXT;
  }

  review(): void {
    this.conflict = false;
    this.failed = false;
    this.latest = null;
    this.previous = null;
  }
}
