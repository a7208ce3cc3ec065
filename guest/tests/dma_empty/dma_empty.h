/* The report dma_empty leaves in RAM for the host test. */
#ifndef GUEST_DMA_EMPTY_H
#define GUEST_DMA_EMPTY_H

#define DMAE_BLOCK_ADDR 0x800F0000u /* report words */
#define DMAE_CD_DEST 0x80100000u    /* where the CD-ROM transfer writes */
#define DMAE_MDEC_DEST 0x80110000u  /* where the MDEC-out transfer writes */
#define DMAE_CD_WORDS 512u
#define DMAE_MDEC_WORDS 128u
#define DMAE_FILL 0xEEEEEEEEu /* the destinations before the transfers */

/* Per transfer (CD-ROM at 0, MDEC out at DMAE_MDEC): */
#define DMAE_DONE 0      /* 1 when CHCR went idle, 0 when the wait gave up */
#define DMAE_CHCR 1      /* CHCR after the wait */
#define DMAE_DICR 2      /* DICR after the wait */
#define DMAE_ISTAT 3     /* I_STAT after the wait */
#define DMAE_NONZERO 4   /* destination words that are not 0 */
#define DMAE_MDEC 8      /* offset of the MDEC-out report */
#define DMAE_FINISHED 16 /* DMAE_FINISHED_MAGIC at the end */
#define DMAE_FINISHED_MAGIC 0xD3AE0D0Eu
#define DMAE_BREAK_CODE 0x2DE

#endif
