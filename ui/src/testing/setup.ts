import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { installResizeObserver } from "./resize";

installResizeObserver();
afterEach(cleanup);
