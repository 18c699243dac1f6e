// `npm run bench`: the status-event figure in jsdom under Node. The same measurement runs in the
// real window through the test build's hook (`__QUORVANE_TEST__.measureStatusEvents()`).
import { expect, it } from "vitest";
import { measureStatusEvents } from "../src/testing/statusBench";

it("service-status event to store update, 200 services, median of 1000", async () => {
  const result = await measureStatusEvents(window);
  console.log(
    `status event -> store update: ${result.services} services, ${result.samples} samples of ${result.batch}, ` +
      `median ${(result.medianMs * 1000).toFixed(1)} µs, p95 ${(result.p95Ms * 1000).toFixed(1)} µs, ` +
      `mean ${(result.meanMs * 1000).toFixed(1)} µs`,
  );
  expect(result.samples).toBe(1000);
});
