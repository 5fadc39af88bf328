// The application's mark: two leaves of one outline, a sand-coloured one
// behind and an olive one in front, mirrored against each other.
//
// The leaf fills a 397 by 588 box with its tips at opposite corners. At each
// tip one straight edge runs 245 units along the long side and one 54 units
// along the short side; two curves join their free ends.
const LEAF =
  "M0 0H54C271 0 397 126 397 343V588H343C126 588 0 462 0 245Z";

const OUTLINE = 16;
const BACK_SCALE = 0.743197;

export function Logo({ className = "", size }: { className?: string; size?: number }) {
  return (
    <svg
      viewBox="0 0 635 605"
      className={className}
      width={size}
      height={size === undefined ? undefined : (size * 605) / 635}
      aria-hidden="true"
      data-kit="logo"
    >
      <g strokeLinejoin="round" style={{ stroke: "var(--cv-surface)" }}>
        <path
          d={LEAF}
          fill="rgb(223,195,156)"
          strokeWidth={OUTLINE / BACK_SCALE}
          transform={`translate(${OUTLINE / 2} ${OUTLINE / 2}) scale(${BACK_SCALE})`}
        />
        <path
          d={LEAF}
          fill="rgb(161,173,71)"
          strokeWidth={OUTLINE}
          transform={`translate(${635 - OUTLINE / 2} ${605 - 588 - OUTLINE / 2}) scale(-1 1)`}
        />
      </g>
    </svg>
  );
}
