// Which of a service's listening ports is a web server, what "Open" opens and what "Copy" copies.
import type { ServicePort } from "../store/types";

/** Ports that are not web servers, with the scheme their copy text takes (null: host and port alone). */
export const WELL_KNOWN_PORTS: ReadonlyMap<number, string | null> = new Map<number, string | null>([
  [5432, "postgresql"],
  [5433, "postgresql"],
  [3306, "mysql"],
  [27017, "mongodb"],
  [27018, "mongodb"],
  [27019, "mongodb"],
  [6379, "redis"],
  [6380, "redis"],
  [5672, "amqp"],
  [1433, "sqlserver"],
  [9092, null],
  [11211, null],
  [2181, null],
  [25, null],
  [465, null],
  [587, null],
  [1025, null],
]);

export function isWebPort(port: ServicePort): boolean {
  return !WELL_KNOWN_PORTS.has(port.port);
}

export function webAddress(port: ServicePort): string {
  return `http://${port.host}:${port.port}`;
}

export function copyText(port: ServicePort): string {
  if (!WELL_KNOWN_PORTS.has(port.port)) return webAddress(port);
  const scheme = WELL_KNOWN_PORTS.get(port.port);
  return scheme ? `${scheme}://${port.host}:${port.port}` : `${port.host}:${port.port}`;
}

export function firstWebPort(ports: readonly ServicePort[] | undefined): ServicePort | null {
  return ports?.find(isWebPort) ?? null;
}
