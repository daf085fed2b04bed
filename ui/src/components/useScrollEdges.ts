import { useEffect, useLayoutEffect, useState } from 'react';

function markEdges(el: HTMLElement) {
  el.toggleAttribute('data-more-above', el.scrollTop > 1);
  el.toggleAttribute('data-more-below', el.scrollTop + el.clientHeight < el.scrollHeight - 1);
}

/**
 * Marks a scrolling list with data-more-above / data-more-below while rows
 * wait beyond that edge (the stylesheet fades the edge). Checked after every
 * render of the owner, on scroll and when the list's box changes. Returns the
 * ref callback for the list.
 */
export function useScrollEdges<T extends HTMLElement>(): (el: T | null) => void {
  const [el, setEl] = useState<T | null>(null);

  useLayoutEffect(() => {
    if (el) markEdges(el);
  });

  useEffect(() => {
    if (!el) return;
    const mark = () => markEdges(el);
    el.addEventListener('scroll', mark, { passive: true });
    const observer = new ResizeObserver(mark);
    observer.observe(el);
    return () => {
      el.removeEventListener('scroll', mark);
      observer.disconnect();
    };
  }, [el]);

  return setEl;
}
