// The state icons of the session view.

import { CircleCheck, CircleQuestionMark, Lock, Moon, ShieldOff, TriangleAlert, WifiOff } from "lucide-preact";
import type { IconName } from "./view";

const icons = {
  check: CircleCheck,
  moon: Moon,
  lock: Lock,
  offline: WifiOff,
  question: CircleQuestionMark,
  shieldOff: ShieldOff,
  warning: TriangleAlert,
} as const;

export function StateIcon({ name }: { name: IconName }) {
  const Icon = icons[name];
  return <Icon class={`state-icon ${name}`} data-icon={name} aria-hidden="true" size={18} fill={name === "warning" ? "currentColor" : "none"} />;
}
