import type { ReactNode } from "react";
import { dragRegion } from "./dragRegion";
import { Logo } from "./Logo";

/** The frame of the login, connection, update-required and set-up screens. */
export function OnboardingFrame({ children }: { children?: ReactNode }) {
  return (
    <div className="flex h-full flex-col bg-surface">
      <div className="h-[52px] shrink-0" {...dragRegion} />
      <div className="flex min-h-0 flex-1 flex-col items-center overflow-y-auto px-6 pb-[52px]">
        <div className="my-auto w-full max-w-[380px]">
          <Logo className="mx-auto mb-6 block h-12 w-auto" />
          {children}
        </div>
      </div>
    </div>
  );
}
