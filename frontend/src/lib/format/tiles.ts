// Where a tile of the output image lands on a drawing canvas, and the checkerboard that shows
// the tile grid before the tiles arrive.

export interface Size {
  width: number;
  height: number;
}

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface TileMessage {
  output_x: number;
  output_y: number;
  output_width: number;
  output_height: number;
  image_width: number;
  image_height: number;
  grid_width?: number;
  grid_height?: number;
}

/** The part of a 2D context that the grid painter uses. */
export interface FillSurface {
  fillStyle: string | CanvasGradient | CanvasPattern;
  fillRect(x: number, y: number, width: number, height: number): void;
}

const positive = (value: number | undefined): value is number =>
  typeof value === "number" && Number.isFinite(value) && value > 0;

export function fitCanvasSize(size: Size, bound = 1600): Size {
  const width = positive(size.width) ? size.width : 1;
  const height = positive(size.height) ? size.height : 1;
  const scale = Math.min(1, Math.max(1, bound) / Math.max(width, height));
  return {
    width: Math.max(1, Math.round(width * scale)),
    height: Math.max(1, Math.round(height * scale)),
  };
}

export function tileCanvasRect(tile: TileMessage, canvas: Size): Rect | null {
  if (!(tile.image_width > 0 && tile.image_height > 0 && tile.output_width > 0 && tile.output_height > 0)) {
    return null;
  }
  const x = (value: number) => Math.round((value / tile.image_width) * canvas.width);
  const y = (value: number) => Math.round((value / tile.image_height) * canvas.height);
  const left = x(tile.output_x);
  const top = y(tile.output_y);
  return {
    left,
    top,
    width: Math.max(1, x(tile.output_x + tile.output_width) - left),
    height: Math.max(1, y(tile.output_y + tile.output_height) - top),
  };
}

export function tilePercentRect(tile: TileMessage, canvas?: Size): Rect | null {
  const area = canvas ?? { width: tile.image_width, height: tile.image_height };
  const rect = tileCanvasRect(tile, area);
  if (!rect) return null;
  const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));
  const left = clamp(rect.left, 0, area.width);
  const top = clamp(rect.top, 0, area.height);
  const right = clamp(rect.left + rect.width, left, area.width);
  const bottom = clamp(rect.top + rect.height, top, area.height);
  return {
    left: (left / area.width) * 100,
    top: (top / area.height) * 100,
    width: ((right - left) / area.width) * 100,
    height: ((bottom - top) / area.height) * 100,
  };
}

/** The checkerboard's colours, odd and even cells, plain and dimmed over a picture. */
export const GRID_COLOURS = { plain: ["#17202d", "#101721"], dimmed: ["#10172138", "#10172160"] } as const;

/** The grid's cell in output pixels, or null where no grid is painted for this tile. */
export function tileGridCell(tile: TileMessage, canvas: Size): Size | null {
  const hasGrid = positive(tile.grid_width) && positive(tile.grid_height);
  const width = hasGrid ? tile.grid_width! : tile.output_width;
  const height = hasGrid ? tile.grid_height! : tile.output_height;
  if (!positive(width) || !positive(height)) return null;
  if (!tileCanvasRect(tile, canvas)) return null;
  // Without a grid size only the first tile tells the pitch.
  if (!hasGrid && (tile.output_x !== 0 || tile.output_y !== 0)) return null;
  if ((width / tile.image_width) * canvas.width < 2 || (height / tile.image_height) * canvas.height < 2) return null;
  return { width, height };
}

export function paintTileGrid(surface: FillSurface, tile: TileMessage, canvas: Size, dimmed = false): void {
  const cell = tileGridCell(tile, canvas);
  if (!cell) return;
  const [odd, even] = dimmed ? GRID_COLOURS.dimmed : GRID_COLOURS.plain;
  for (let row = 0, y = 0; y < tile.image_height; row++, y += cell.height) {
    for (let column = 0, x = 0; x < tile.image_width; column++, x += cell.width) {
      const rect = tileCanvasRect(
        {
          output_x: x,
          output_y: y,
          output_width: Math.min(cell.width, tile.image_width - x),
          output_height: Math.min(cell.height, tile.image_height - y),
          image_width: tile.image_width,
          image_height: tile.image_height,
        },
        canvas,
      );
      if (!rect) continue;
      surface.fillStyle = (row + column) % 2 === 1 ? odd : even;
      surface.fillRect(rect.left, rect.top, rect.width, rect.height);
    }
  }
}
